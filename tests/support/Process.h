// Starting a child process and collecting what it wrote to its standard
// output: fork and exec natively, CreateProcess on Windows (also under Wine).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kv::test {

struct ProcessResult {
  // The child's exit status; -1 when it could not be started or did not end
  // normally.
  int exitCode = -1;
  std::string output;
};

// Runs `program` with `arguments` in `workingDirectory` and waits for it.
ProcessResult RunProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory);

// The folder of the running executable.
std::filesystem::path ExecutableFolder();

// The file name of an executable built by the project ("module_host" ->
// "module_host.exe" on Windows).
std::string ExecutableName(const std::string& base);

}  // namespace kv::test
