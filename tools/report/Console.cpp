#include "Console.h"

#include <algorithm>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fatprobe {

#if defined(_WIN32)

namespace {

// Older headers lack the console mode that makes a console act on escape
// sequences.
constexpr DWORD kVirtualTerminalProcessing = 0x0004;

HANDLE StreamHandle(std::FILE* stream) {
  const int fd = _fileno(stream);
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

}  // namespace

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

void WriteText(std::FILE* stream, const std::string& text) {
  const HANDLE handle = StreamHandle(stream);
  if (!IsConsole(handle)) {
    std::fwrite(text.data(), 1, text.size(), stream);
    return;
  }
  std::fflush(stream);  // whatever the stream still holds goes first
  const std::wstring wide = WideFromUtf8(text);
  std::size_t done = 0;
  while (done < wide.size()) {
    // Consoles take a limited amount per call.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
    DWORD written = 0;
    if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0)
      return;
    done += written;
  }
}

ProgressTerminal::ProgressTerminal() {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode)) {
    if ((mode & kVirtualTerminalProcessing) != 0) {
      style_ = ProgressStyle::kEscapes;
    } else if (SetConsoleMode(handle, mode | kVirtualTerminalProcessing)) {
      style_ = ProgressStyle::kEscapes;
      restoreMode_ = true;
      oldMode_ = mode;
    } else {
      style_ = ProgressStyle::kCarriageReturns;  // a console older than Windows 10
    }
  } else if (handle != INVALID_HANDLE_VALUE && handle != nullptr &&
             GetFileType(handle) == FILE_TYPE_PIPE) {
    style_ = ProgressStyle::kCarriageReturns;
  }
}

ProgressTerminal::~ProgressTerminal() {
  if (restoreMode_) SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), oldMode_);
}

#else

void WriteText(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
}

ProgressTerminal::ProgressTerminal() {
  if (isatty(STDERR_FILENO)) style_ = ProgressStyle::kEscapes;
}

ProgressTerminal::~ProgressTerminal() = default;

#endif

}  // namespace fatprobe
