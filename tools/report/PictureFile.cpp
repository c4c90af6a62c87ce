#include "PictureFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include "WideText.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fatprobe {

namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::string& utf8) {
#if defined(_WIN32)
  return fs::path(WideFromUtf8(utf8));
#else
  return fs::path(utf8);
#endif
}

// Reads errno, so it has to be called before anything else can change it.
std::string Errno() { return std::strerror(errno); }

// Opens a new file for writing only, failing when the name is taken.
int OpenNew(const std::string& path) {
#if defined(_WIN32)
  return _wopen(WideFromUtf8(path).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                _S_IREAD | _S_IWRITE);
#else
  return open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
#endif
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  // One call may take less than it was given, so the loop moves on by what was written. Pieces are
  // at most 1 MiB: a text of 2.5 MiB needs at least three calls.
  while (done < text.size()) {
    const std::size_t chunk = std::min<std::size_t>(text.size() - done, 1u << 20);
#if defined(_WIN32)
    const int n = _write(fd, text.data() + done, static_cast<unsigned>(chunk));
#else
    const ssize_t n = write(fd, text.data() + done, chunk);
    if (n < 0 && errno == EINTR) continue;
#endif
    // A result of 0 counts as failure too, since going round again with no progress might never
    // end.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
#if defined(_WIN32)
  return _commit(fd) == 0;
#else
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  return fsync(fd) == 0;
#endif
}

bool CloseFile(int fd) {
#if defined(_WIN32)
  return _close(fd) == 0;
#else
  return close(fd) == 0;
#endif
}

void RemoveFile(const std::string& path) {
  // The caller already has an error to report, so a failed removal is dropped instead of thrown.
  std::error_code ignored;
  fs::remove(PathOf(path), ignored);
}

// Renames `from` over `to`, replacing it.
bool Replace(const std::string& from, const std::string& to, std::string& error) {
#if defined(_WIN32)
  if (MoveFileExW(WideFromUtf8(from).c_str(), WideFromUtf8(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  error = SystemMessage(GetLastError());
  return false;
#else
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  error = Errno();
  return false;
#endif
}

unsigned ProcessId() {
#if defined(_WIN32)
  return static_cast<unsigned>(_getpid());
#else
  return static_cast<unsigned>(getpid());
#endif
}

}  // namespace

bool WriteWholeFile(const std::string& path, const std::string& text, const ImageFiles& image,
                    std::string& error) {
  if (path == "-") {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      error = "cannot write to standard output";
      return false;
    }
    return true;
  }
  if (path.empty()) {
    error = "no file name to write to";
    return false;
  }
  std::error_code ec;
  const fs::path target = PathOf(path);
  const fs::file_status status = fs::status(target, ec);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    error = path + " exists and is not a regular file; it is not replaced";
    return false;
  }
  if (std::string clash = image.Clash(path); !clash.empty()) {
    error = std::move(clash);
    return false;
  }
  // A name of our own beside the target, so that the rename stays within
  // one file system; taken names are passed over.
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = path + ".tmp-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++);
    fd = OpenNew(temporary);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = "cannot create a temporary file beside " + path + ": " + Errno();
    return false;
  }
  const bool written = WriteAll(fd, text);
  const std::string writeError = written ? "" : Errno();
  if (!CloseFile(fd) || !written) {
    error = "cannot write " + temporary + ": " + (written ? Errno() : writeError);
    RemoveFile(temporary);
    return false;
  }
  std::string why;
  if (!Replace(temporary, path, why)) {
    error = "cannot rename " + temporary + " to " + path + ": " + why;
    RemoveFile(temporary);
    return false;
  }
  return true;
}

}  // namespace fatprobe
