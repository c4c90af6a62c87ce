#include "formats/SiblingFile.h"

#include <filesystem>
#include <system_error>

namespace fatprobe {

std::string SiblingFileProblem(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_type type = fs::status(path, error).type();
  // A file that cannot be looked at cannot be opened either: the library
  // gives the reason.
  if (error || type == fs::file_type::regular || type == fs::file_type::not_found) return {};
  const char* kind;
  switch (type) {
    case fs::file_type::directory: kind = "a directory"; break;
    case fs::file_type::fifo: kind = "a FIFO or pipe"; break;
    case fs::file_type::block: kind = "a block device"; break;
    case fs::file_type::character: kind = "a character device"; break;
    case fs::file_type::socket: kind = "a socket"; break;
    default: kind = "of another type"; break;
  }
  return "its file '" + fs::path(path).filename().string() + "' is " + kind +
         ", not a regular file";
}

}  // namespace fatprobe
