#include "DevicePath.h"

namespace fatprobe {

namespace {

bool IsSlash(char c) { return c == '\\' || c == '/'; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool NamesRawDevice(const std::string& path) {
  // \\.\ or \\?\ and a name after it.
  if (path.size() < 5 || !IsSlash(path[0]) || !IsSlash(path[1]) ||
      (path[2] != '.' && path[2] != '?') || !IsSlash(path[3]))
    return false;
  const std::string rest = path.substr(4);
  // A drive letter followed by a folder or file: a file path.
  if (rest.size() >= 3 && IsLetter(rest[0]) && rest[1] == ':' && IsSlash(rest[2])) return false;
  // \\?\UNC\server\share\...: a file on a share.
  if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'N' || rest[1] == 'n') &&
      (rest[2] == 'C' || rest[2] == 'c') && IsSlash(rest[3]))
    return false;
  // A device name of its own, or a volume with nothing after it; a trailing
  // slash opens the volume's root folder instead.
  return !IsSlash(rest.back());
}

}  // namespace fatprobe
