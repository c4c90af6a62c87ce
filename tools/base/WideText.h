// Text between UTF-8, which every string inside fatprobe is, and the UTF-16
// of Windows file names and system messages.
#pragma once

#include <cstdint>
#include <string>

namespace fatprobe {

#if defined(_WIN32)
// UTF-16 to UTF-8 and back. An unpaired surrogate becomes U+FFFD; bytes
// that are not UTF-8 become U+FFFD.
std::string Utf8FromWide(const std::wstring& text);
std::wstring WideFromUtf8(const std::string& text);

// The system's words for error `code` on one line, without the closing
// full stop, followed by the number: "The system cannot find the file
// specified (error 2)".
std::string SystemMessage(std::uint32_t code);
#endif

}  // namespace fatprobe
