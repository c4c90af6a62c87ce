/*
 * Runs a child with its standard output on a pipe, gathers all it writes and then fetches its exit
 * code, once with the Windows API and once with POSIX calls. The parent closes its own write end
 * before reading, since the pipe reports its end only when no writer is left. Reading comes before
 * waiting, or a child that fills the pipe would block while the parent waits for it. Early
 * failures return the result with its default exit code.
 */
#include "Process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kv::test {

#if defined(_WIN32)

namespace {

// One argument quoted for the command line as the C runtime splits it:
// backslashes are literal unless they precede a quote.
void AppendQuoted(std::string& line, const std::string& argument) {
  // Quoting even plain arguments keeps empty ones and those with spaces whole.
  line += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Doubles the pending backslashes and adds one to escape the quote: one backslash before a
    // quote becomes three.
    if (c == '"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

}  // namespace

ProcessResult RunProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory) {
  ProcessResult result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
  // Both ends were created inheritable, but the child should receive only the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  std::string line;
  AppendQuoted(line, program.string());
  for (const std::string& argument : arguments) {
    line += ' ';
    AppendQuoted(line, argument);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const std::string programText = program.string();
  const std::string folderText = workingDirectory.string();
  const BOOL started = CreateProcessA(programText.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, folderText.c_str(), &startup, &process);
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    return result;
  }
  char buffer[4096];
  DWORD got = 0;
  // ReadFile fails once the last write handle is closed, which is the normal way out of this loop.
  while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
    result.output.append(buffer, got);
  CloseHandle(readEnd);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(process.hProcess, &code)) result.exitCode = static_cast<int>(code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return result;
}

std::filesystem::path ExecutableFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::filesystem::path(std::string(path, length)).parent_path();
}

std::string ExecutableName(const std::string& base) { return base + ".exe"; }

#else

ProcessResult RunProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory) {
  ProcessResult result;
  // Everything the child needs is prepared before fork: between fork and
  // exec it only calls chdir, dup2 and execv.
  const std::string programText = program.string();
  const std::string folderText = workingDirectory.string();
  // The pointers borrow from programText and arguments, which must stay unchanged until execv.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programText.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int pipeEnds[2];
  // Close-on-exec drops both pipe ends in the new program; the copy dup2 makes on standard output
  // does not carry the flag and stays open.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
  const pid_t child = fork();
  if (child < 0) {
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    return result;
  }
  if (child == 0) {
    // _exit skips the exit handlers and buffered output copied from the parent. The parent sees
    // 126 or 127 as an ordinary exit code.
    if (chdir(folderText.c_str()) != 0 || dup2(pipeEnds[1], STDOUT_FILENO) < 0) _exit(126);
    execv(programText.c_str(), argv.data());
    _exit(127);
  }
  close(pipeEnds[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
    if (got > 0) {
      result.output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipeEnds[0]);
  int status = 0;
  // A signal may interrupt the wait, so it is retried. A child killed by a signal leaves exitCode
  // at -1.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

std::filesystem::path ExecutableFolder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

std::string ExecutableName(const std::string& base) { return base; }

#endif

}  // namespace kv::test
