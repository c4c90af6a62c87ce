// File names between the UTF-8 that every string inside fatprobe is and
// std::filesystem, whose narrow strings are in the ANSI code page on
// Windows: a name that is not ASCII must cross through UTF-16 there.
#pragma once

#include <filesystem>
#include <string>

namespace fatprobe {

std::filesystem::path PathFromUtf8(const std::string& utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace fatprobe
