// Text fatprobe did not write itself: labels, GPT names and what libblkid
// names on a disk, image paths, the messages of the container libraries
// and of the system. It is escaped where it is written, one way for the
// table and the messages (and, inside its quotes, the export), so that none
// of it moves the cursor, retitles the window, clears the screen, starts a
// line of its own or reorders the text after it. The JSON form writes the
// same characters as JSON escapes, and the sfdisk script's names replace
// them, each as that form's syntax needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fatprobe {

// One character of a text read as UTF-8: a well-formed sequence (no
// overlong forms, no surrogates, nothing past U+10FFFF), or else the one
// byte at that place.
struct TextUnit {
  std::uint32_t value = 0;  // the code point, or the byte when !utf8
  std::size_t length = 0;   // bytes taken, at least 1
  bool utf8 = false;
};

// The character that begins at byte `at` (< text.size()) of `text`.
TextUnit NextUnit(std::string_view text, std::size_t at) noexcept;

// True for a code point that a terminal acts on or that hides or reorders
// the text around it: C0 controls, DEL, C1 controls (U+0080-U+009F, of
// which U+009B opens a control sequence like ESC [), the marks, embeddings,
// overrides and isolates of bidirectional text, the line and paragraph
// separators, and invisible format characters (zero width space, word
// joiner, byte order mark, interlinear annotations, tags).
bool IsHiddenCodePoint(std::uint32_t c) noexcept;

// `text` for a terminal: each byte of a hidden character, and each byte
// that is not part of well-formed UTF-8, as \xNN (upper-case hex); a
// backslash followed by 'x' as \x5C, so that every \x shown begins an
// escape and other backslashes (Windows paths) stand as they are;
// everything else unchanged. The result is UTF-8 and free of control
// characters, and the bytes can be told back from it.
std::string EscapeText(std::string_view text);

}  // namespace fatprobe
