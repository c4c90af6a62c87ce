// Text in and out of fatprobe. Inside, every string is UTF-8. On Windows
// the command line and file names arrive as UTF-16 (WideText.h converts them);
// text for a console is written as UTF-16 (so it shows right whatever the
// console's code page), and text for a file or pipe as UTF-8 bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "WideText.h"

namespace fatprobe {

// Writes `text` (UTF-8) to `stream`.
void WriteText(std::FILE* stream, const std::string& text);

// How a progress line on the standard error can be redrawn in place.
enum class ProgressStyle {
  kNone,             // not a terminal: no progress line at all
  kEscapes,          // carriage return and "erase to end of line"
  kCarriageReturns,  // carriage return and spaces over the old line
  kLines,            // not a terminal, asked for (--progress): one line each
};

// Prepares the standard error for a progress line while it lives. On a
// Windows console it switches on the console's handling of escape
// sequences and gives the old mode back at the end; where that cannot be
// switched on, or the standard error is a pipe (the terminals of MSYS and
// Cygwin are pipes), the line is redrawn with carriage returns alone.
class ProgressTerminal {
 public:
  ProgressTerminal();
  ~ProgressTerminal();
  ProgressTerminal(const ProgressTerminal&) = delete;
  ProgressTerminal& operator=(const ProgressTerminal&) = delete;

  ProgressStyle style() const noexcept { return style_; }

 private:
  ProgressStyle style_ = ProgressStyle::kNone;
#if defined(_WIN32)
  bool restoreMode_ = false;  // the console's mode was changed
  std::uint32_t oldMode_ = 0;
#endif
};

}  // namespace fatprobe
