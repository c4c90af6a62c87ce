#include "WideText.h"

#if defined(_WIN32)

#include <windows.h>

namespace fatprobe {

std::string Utf8FromWide(const std::wstring& text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
  return out;
}

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                        length);
  return out;
}

std::string SystemMessage(std::uint32_t code) {
  wchar_t text[1024] = {};
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     text, sizeof text / sizeof text[0], nullptr);
  // Some messages run over several lines: one line of words, single spaces.
  std::wstring words;
  for (DWORD i = 0; i < length; ++i) {
    const wchar_t c = text[i];
    const bool space = c == L'\r' || c == L'\n' || c == L'\t' || c == L' ';
    if (space) {
      if (!words.empty() && words.back() != L' ') words += L' ';
    } else {
      words += c;
    }
  }
  while (!words.empty() && (words.back() == L' ' || words.back() == L'.')) words.pop_back();
  const std::string number = "error " + std::to_string(code);
  return words.empty() ? number : Utf8FromWide(words) + " (" + number + ")";
}

}  // namespace fatprobe

#endif
