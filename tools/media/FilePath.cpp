#include "FilePath.h"

#if defined(_WIN32)
#include "WideText.h"
#endif

namespace fatprobe {

std::filesystem::path PathFromUtf8(const std::string& utf8) {
#if defined(_WIN32)
  return std::filesystem::path(WideFromUtf8(utf8));
#else
  return std::filesystem::path(utf8);
#endif
}

std::string Utf8FromPath(const std::filesystem::path& path) {
#if defined(_WIN32)
  return Utf8FromWide(path.wstring());
#else
  return path.string();
#endif
}

}  // namespace fatprobe
