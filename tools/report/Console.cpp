/*
 * Writes UTF-8 text to a stream and readies the standard error for a progress line redrawn in
 * place. On Windows text takes one of two routes, as UTF-16 to a console and as the bytes given to
 * anything else; on other systems the bytes go out unchanged. The progress object settles its
 * style on construction and, if it had to change the console's mode, puts the old mode back on
 * destruction.
 */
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

void WriteText(std::FILE* stream, const std::string& text) {
  const HANDLE handle = StreamHandle(stream);
  if (!IsConsole(handle)) {
    std::fwrite(text.data(), 1, text.size(), stream);
    return;
  }
  std::fflush(stream);  // whatever the stream still holds goes first
  const std::wstring wide = WideFromUtf8(text);
  std::size_t done = 0;
  // 20000 UTF-16 units go out as requests of 8192, 8192 and 3616 if each is written whole; a short
  // write just moves done less far.
  while (done < wide.size()) {
    // Consoles take a limited amount per call.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
    DWORD written = 0;
    // A call that fails or writes nothing ends the output, since done would not advance and the
    // loop would not finish.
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
    // Redirection to a disk file reaches neither branch and leaves kNone.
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
