// Text from a disk, a path or a library, made hostile (escape sequences
// that retitle the window and clear the screen, newlines that forge a row,
// C1 controls as bytes and as code points, bidirectional overrides and
// isolates), through the one escape and through each form of a report:
// none of it reaches the output as a control character, none of it starts
// a line of its own, and the JSON form keeps it whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Report.h"
#include "RestoreProposal.h"
#include "SfdiskScript.h"
#include "SafeText.h"

namespace fatprobe {
namespace {

struct Hostile {
  const char* name;
  std::string text;
};

const std::vector<Hostile>& HostileTexts() {
  static const std::vector<Hostile> texts = {
      {"TitleAndClear", "\x1B]0;pwned\x07\x1B[2J"},
      {"ForgedRow", "x\n0      1.4 MiB  FAT12  FORGED"},
      {"CarriageReturn", "visible\rhidden"},
      {"Tab", "a\tb"},
      {"C1AsByte", "a\x9B" "31mred"},
      {"C1AsCodePoint", "a\xC2\x9B" "31mred"},
      {"NextLineC1", "a\xC2\x85" "b"},
      {"RightToLeftOverride", "abc\xE2\x80\xAE" "txt.exe"},
      {"LeftToRightIsolate", "\xE2\x81\xA6" "abc\xE2\x81\xA9"},
      {"LineSeparator", "a\xE2\x80\xA8" "b"},
      {"Tag", "a\xF3\xA0\x81\x81" "b"},
      {"Delete", "a\x7F" "b"},
      {"Backslashes", "C:\\images\\x1B.img"},
  };
  return texts;
}

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

// The first byte of `text` that a terminal would act on or that hides or
// reorders text, other than the forms' own newlines; npos when none.
std::size_t FirstHidden(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const TextUnit unit = NextUnit(text, i);
    if (!unit.utf8 || (IsHiddenCodePoint(unit.value) && unit.value != '\n')) return i;
    i += unit.length;
  }
  return std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string Captured(const std::function<void(std::FILE*)>& print) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return "no temporary file";
  print(file);
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// A GPT disk with `text` in every place a disk, a path or a library can
// put text: the image's path, a partition's name, a FAT label, what
// libblkid named beside it, a library's message and the warnings.
DiskReport ReportHolding(const std::string& text) {
  DiskReport report;
  report.image = "/images/" + text + ".img";
  report.sizeBytes = 64 << 20;
  report.sectorSize = 512;
  report.sectorSizeSource = SectorSizeSource::kGptHeader;
  report.codepage = 437;
  report.layout.kind = TableKind::kGpt;
  for (int i = 0; i < 3; ++i) {
    Partition p;
    p.number = i + 1;
    p.start = 2048 + 8192 * static_cast<std::uint64_t>(i);
    p.sectors = 8192;
    p.typeGuid = kGptBasicData;
    p.name = text;
    p.warnings.push_back("partition " + std::to_string(p.number) + " " + text);
    report.layout.partitions.push_back(p);
  }
  report.layout.warnings.push_back("the table says " + text);
  report.warnings = report.layout.warnings;

  VolumeRow fat;
  fat.origin = Origin::kPartition;
  fat.partition = report.layout.partitions[0];
  fat.facts.created = true;
  fat.facts.type = VolumeType::VT_FAT16;
  fat.facts.start = fat.partition->start;
  fat.facts.totalSectors = 8192;
  fat.facts.bytesPerSector = fat.facts.deviceSectorSize = 512;
  fat.facts.sectorsPerCluster = 4;
  fat.facts.serialNumber = 0x1234ABCD;
  fat.facts.label = text;
  fat.label = text;
  fat.warnings.push_back("volume " + text);
  report.rows.push_back(fat);

  VolumeRow named;
  named.origin = Origin::kPartition;
  named.partition = report.layout.partitions[1];
  named.facts.created = true;
  named.facts.start = named.partition->start;
  Neighbour n;
  n.type = "ext4" + text;
  n.label = text;
  n.uuid = text;
  n.sizeBytes = 8192 * 512;
  n.values = {{"LABEL", text}, {"TYPE", "ext4"}, {"BAD=KEY\n" + text, "x"}};
  named.neighbour = n;
  report.rows.push_back(named);

  VolumeRow failed;
  failed.origin = Origin::kPartition;
  failed.partition = report.layout.partitions[2];
  failed.facts.start = failed.partition->start;
  failed.facts.error = "the module said " + text;
  report.rows.push_back(failed);
  return report;
}

struct Form {
  const char* name;
  std::function<std::string(const DiskReport&)> render;
};

const std::vector<Form>& Forms() {
  static const std::vector<Form> forms = {
      {"table", [](const DiskReport& r) { return Captured([&](std::FILE* f) { PrintTable(f, r); }); }},
      {"json", [](const DiskReport& r) { return Captured([&](std::FILE* f) { PrintJson(f, r); }); }},
      {"export",
       [](const DiskReport& r) { return Captured([&](std::FILE* f) { PrintExport(f, r); }); }},
      {"sfdisk",
       [](const DiskReport& r) {
         return SfdiskScript(PlanRestore(r.layout, r.rows, r.sizeBytes / 512, 512), r.image);
       }},
  };
  return forms;
}

// A value of the export form is one word for a shell: bare safe characters
// or one single-quoted string, a quote inside it written '\''.
bool ShellSafe(const std::string& value) {
  if (value.empty()) return false;
  if (value.front() != '\'')
    return value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789_-.,:/@%+") == std::string::npos;
  if (value.size() < 2 || value.back() != '\'') return false;
  std::string inner = value.substr(1, value.size() - 2);
  for (std::size_t at; (at = inner.find("'\\''")) != std::string::npos;) inner.erase(at, 4);
  return inner.find('\'') == std::string::npos;
}

void CheckLineShapes(const std::string& form, const std::string& out) {
  for (const std::string& line : Lines(out)) {
    if (form == "export") {
      if (line.empty()) continue;
      const std::size_t eq = line.find('=');
      ASSERT_NE(eq, std::string::npos) << line;
      EXPECT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), eq) << line;
      EXPECT_TRUE(ShellSafe(line.substr(eq + 1))) << line;
    } else if (form == "sfdisk") {
      if (line.empty() || line[0] == '#') continue;
      if (line.find(" : start=") != std::string::npos) {
        // The partition's word is plain; a name stays between its quotes.
        EXPECT_EQ(line.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-"),
                  line.find(" : start="))
            << line;
        const std::size_t name = line.find("name=\"");
        if (name != std::string::npos) {
          const std::string value = line.substr(name + 6);
          ASSERT_FALSE(value.empty());
          EXPECT_EQ(value.find_first_of("\"\\"), value.size() - 1) << line;
        }
        continue;
      }
      EXPECT_TRUE(line == "label: gpt" || line == "unit: sectors" ||
                  line.rfind("label-id: ", 0) == 0 ||
                  line.rfind("sector-size: ", 0) == 0 || line.rfind("first-lba: ", 0) == 0)
          << line;
    }
  }
}

class HostileTextTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileTextTest, NoFormPutsItOnTheTerminalOrOnALineOfItsOwn) {
  const std::string& text = GetParam().text;
  for (const Form& form : Forms()) {
    SCOPED_TRACE(form.name);
    const std::string out = form.render(ReportHolding(text));
    const std::size_t hidden = FirstHidden(out);
    EXPECT_EQ(hidden, std::string::npos) << out.substr(hidden == std::string::npos ? 0 : hidden, 40);
    // As many lines as with a plain text in the same places.
    EXPECT_EQ(Lines(out).size(), Lines(form.render(ReportHolding("plain"))).size()) << out;
    CheckLineShapes(form.name, out);
  }
}

TEST_P(HostileTextTest, StderrMessagesAreEscapedToo) {
  const std::string message = "cannot open '" + GetParam().text + "': no such file";
  const std::string escaped = EscapeText(message);
  EXPECT_EQ(FirstHidden(escaped), std::string::npos) << escaped;
  EXPECT_EQ(escaped.find('\n'), std::string::npos) << escaped;
}

INSTANTIATE_TEST_SUITE_P(Texts, HostileTextTest, ::testing::ValuesIn(HostileTexts()),
                         [](const auto& info) { return std::string(info.param.name); });

struct EscapeCase {
  const char* name;
  std::string text;
  std::string table;  // EscapeText
  std::string json;   // JsonString
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeFormTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeFormTest, EachFormWritesItsOwnWay) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(EscapeText(c.text), c.table);
  EXPECT_EQ(JsonString(c.text), "\"" + c.json + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeFormTest,
    ::testing::ValuesIn(std::vector<EscapeCase>{
        {"Plain", "LABEL 1", "LABEL 1", "LABEL 1"},
        {"Escape", "\x1B[2J", "\\x1B[2J", "\\u001B[2J"},
        {"Newline", "a\nb", "a\\x0Ab", "a\\u000Ab"},
        {"Nul", std::string("a\0b", 3), "a\\x00b", "a\\u0000b"},
        // A byte that is not UTF-8 is Latin-1 to JSON, as it always was.
        {"C1Byte", "\x9B", "\\x9B", "\\u009B"},
        {"C1CodePoint", "\xC2\x9B", "\\xC2\\x9B", "\\u009B"},
        {"Override", "\xE2\x80\xAE", "\\xE2\\x80\\xAE", "\\u202E"},
        {"Isolate", "\xE2\x81\xA6", "\\xE2\\x81\\xA6", "\\u2066"},
        {"Tag", "\xF3\xA0\x81\x81", "\\xF3\\xA0\\x81\\x81", "\\uDB40\\uDC41"},
        {"ByteOrderMark", "\xEF\xBB\xBF", "\\xEF\\xBB\\xBF", "\\uFEFF"},
        // Letters of every script, and the joiners their spelling needs, stand.
        {"Letters", "é映像тест\xE2\x80\x8D", "é映像тест\xE2\x80\x8D", "é映像тест\xE2\x80\x8D"},
        {"Emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"Overlong", "\xC0\x8A", "\\xC0\\x8A", "\\u00C0\\u008A"},
        {"OverlongC0", "\xC0\xAF", "\\xC0\\xAF", "\\u00C0\\u00AF"},
        {"OverlongThreeBytes", "\xE0\x80\xAF", "\\xE0\\x80\\xAF", "\\u00E0\\u0080\\u00AF"},
        {"OverlongFourBytes", "\xF0\x80\x80\xAF", "\\xF0\\x80\\x80\\xAF",
         "\\u00F0\\u0080\\u0080\\u00AF"},
        // F8 and above never lead; F9 80 80 80 would decode to U+40000.
        {"FiveByteLead", "\xF9\x80\x80\x80", "\\xF9\\x80\\x80\\x80",
         "\\u00F9\\u0080\\u0080\\u0080"},
        {"Delete", "a\x7F", "a\\x7F", "a\\u007F"},
        {"LastC1", "\xC2\x9F", "\\xC2\\x9F", "\\u009F"},
        {"FirstAfterC1", "\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},
        {"Surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\\u00ED\\u00A0\\u0080"},
        {"CutShort", "a\xE2\x80", "a\\xE2\\x80", "a\\u00E2\\u0080"},
        {"PastUnicode", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80",
         "\\u00F4\\u0090\\u0080\\u0080"},
        // Backslashes stand, but where one would read as the start of an escape.
        {"WindowsPath", "C:\\images\\disk.img", "C:\\images\\disk.img",
         "C:\\\\images\\\\disk.img"},
        {"BackslashX", "C:\\x1B", "C:\\x5Cx1B", "C:\\\\x1B"},
        {"Quote", "a\"b", "a\"b", "a\\\"b"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellWordTest, ValuesAreOneWordWithNothingHidden) {
  EXPECT_EQ(ShellWord("disk.img"), "disk.img");
  EXPECT_EQ(ShellWord("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellWord("a\x1B[2J\nb"), "'a\\x1B[2J\\x0Ab'");
  EXPECT_EQ(ShellWord("a\xC2\x9B" "b\xE2\x80\xAE"), "'a\\xC2\\x9Bb\\xE2\\x80\\xAE'");
  EXPECT_EQ(ShellWord(""), "''");
}

// Labels that are not plain ASCII in the table: every cell after them
// starts in the same column (counted in characters, not bytes), and a
// backslash that would read as an escape is itself escaped.
TEST(TableTest, LabelsKeepTheColumnsInLine) {
  DiskReport report;
  report.image = "disk.img";
  report.sectorSize = 512;
  const std::string labels[] = {"SUMMER", "\xC3\x89T\xC3\x89", "C:\\x41"};
  for (std::size_t i = 0; i < 3; ++i) {
    VolumeRow row;
    row.origin = Origin::kScan;
    row.facts.created = true;
    row.facts.type = VolumeType::VT_FAT12;
    row.facts.start = 2048 + 8192 * i;
    row.facts.totalSectors = 8192;
    row.facts.bytesPerSector = row.facts.deviceSectorSize = 512;
    row.facts.sectorsPerCluster = 4;
    row.facts.serialNumber = 0x1234ABCD;
    row.label = row.facts.label = labels[i];
    report.rows.push_back(row);
  }
  const std::string table = Captured([&](std::FILE* f) { PrintTable(f, report); });
  const auto column = [](const std::string& line, std::size_t bytes) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      characters += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 ? 1 : 0;
    return characters;
  };
  std::vector<std::size_t> serialColumns;
  std::size_t at = 0;
  while (at < table.size()) {
    const std::size_t end = table.find('\n', at);
    const std::string line = table.substr(at, end - at);
    at = end == std::string::npos ? table.size() : end + 1;
    const std::size_t serial = line.find("1234-ABCD");
    if (serial != std::string::npos) serialColumns.push_back(column(line, serial));
  }
  ASSERT_EQ(serialColumns.size(), 3u) << table;
  EXPECT_EQ(serialColumns[1], serialColumns[0]) << table;
  EXPECT_EQ(serialColumns[2], serialColumns[0]) << table;
  EXPECT_NE(table.find(" \xC3\x89T\xC3\x89 "), std::string::npos) << table;
  EXPECT_NE(table.find(" C:\\x5Cx41 "), std::string::npos) << table;
}

}  // namespace
}  // namespace fatprobe
