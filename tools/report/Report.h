// Three forms of a report (DiskReport.h): an aligned table for people, one
// JSON document with stable keys for scripts, and KEY=value blocks for
// scripts written for blkid's export format. The sfdisk script is
// RestoreProposal.h's. They read the report and nothing else.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "DiskReport.h"

namespace fatprobe {

// The version of the JSON document's layout; raised when a key changes
// meaning or goes away (added keys keep it).
// 2: values nothing gave (a UDF volume's size, a serial where there is none)
// are null, not 0.
inline constexpr int kJsonSchema = 2;

void PrintTable(std::FILE* out, const DiskReport& report);
void PrintJson(std::FILE* out, const DiskReport& report);
// The line of an image that could not be analysed, so that a batch's JSON
// Lines name every image given: its path (null for the demo disk) and why.
void PrintJsonFailure(std::FILE* out, const std::optional<std::string>& image,
                      const std::string& error);
// `before` goes ahead of the blocks; with no volume to export, nothing is
// printed and the answer is false.
bool PrintExport(std::FILE* out, const DiskReport& report, const char* before = "");

// `value` as one word for a shell, escaped as EscapeText does: as it
// stands when it holds only safe characters, else in single quotes.
std::string ShellWord(const std::string& value);
// The serial as "XXXX-XXXX", upper half first.
std::string SerialText(std::uint64_t serial);
// A JSON string literal: quotes and backslashes escaped, and the
// characters EscapeText escapes written as \uXXXX (a surrogate pair past
// U+FFFF); bytes that are not UTF-8 taken as Latin-1.
std::string JsonString(const std::string& text);

}  // namespace fatprobe
