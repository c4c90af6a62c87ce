// What must hold of fatprobe's printed forms whatever the disk held: the
// JSON document parses, the sfdisk script holds only the lines fatprobe
// means to write, every export value is one inert shell word, and no text
// carries a control character to a terminal. The fuzz target and the tests
// both ask these. Each check answers empty when the text is sound, else
// what is wrong and on which line.
#pragma once

#include <string>
#include <string_view>

namespace kv::test {

// One JSON value (RFC 8259, strictly: no trailing commas, no raw control
// characters in strings, escapes and UTF-8 well formed, no key twice in an
// object) on one line that ends in a newline.
std::string JsonDocumentProblem(std::string_view text);

// An sfdisk script: every line empty, a comment ("#..."), a header line
// (label, unit, sector-size, first-lba, last-lba) before the first
// partition, or a partition line "start=N, size=N, type=T" with an
// optional `, name="..."` on a GPT. `label:` comes exactly once, unless the
// script is comments alone (a plan with no table to write); types are
// hexadecimal on a dos label and GUIDs on a gpt one; no size is 0 (which
// sfdisk reads as "as large as it goes").
std::string SfdiskScriptProblem(std::string_view text);

// KEY=value lines in blocks separated by one empty line. A key is
// [A-Z][A-Z0-9_]*; a value is one word a POSIX shell takes literally:
// safe characters alone, or single-quoted runs joined by \'.
std::string ExportProblem(std::string_view text);

// Text for a terminal: well-formed UTF-8 with no C0 control but the
// newline, no DEL, no C1 control (U+0080-U+009F) and no bidirectional
// override, embedding or isolate.
std::string TerminalTextProblem(std::string_view text);

}  // namespace kv::test
