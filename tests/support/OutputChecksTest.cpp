// The checks the fuzz target makes of fatprobe's forms: each accepts what
// fatprobe writes and refuses the broken and the injected forms. Export
// values are also handed to a real shell, which must give them back as
// they stand.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "OutputChecks.h"

namespace kv::test {
namespace {

// One row: name labels it in a failure message, text goes to the check, and sound says whether the
// check must answer with an empty string.
struct Case {
  const char* name;
  std::string text;
  bool sound;
};

// Compares only whether a problem was reported, not its wording, so a broken row should have just
// the one defect its name tells of. EXPECT rather than ASSERT lets the remaining rows run after a
// mismatch.
void ExpectCases(std::string (*check)(std::string_view), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string problem = check(c.text);
    EXPECT_EQ(problem.empty(), c.sound) << c.name << ": " << problem;
  }
}

TEST(OutputChecksTest, Json) {
  ExpectCases(JsonDocumentProblem, {
      {"document", "{\"a\": [1, -2.5e+3, 0, true, false, null], \"b\": {\"c\": \"x\\u00e9\\n\"}}\n", true},
      {"empty containers", "{\"a\": [], \"b\": {}}\n", true},
      {"utf-8 and a surrogate pair", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\", \"\\uD83D\\uDE00\"]\n", true},
      {"no newline", "{}", false},
      {"two lines", "{}\n{}\n", false},
      {"trailing comma", "[1, 2,]\n", false},
      {"missing comma", "{\"a\": 1 \"b\": 2}\n", false},
      {"key twice", "{\"a\": 1, \"a\": 2}\n", false},
      {"raw control in string", "[\"a\x1B[2Jb\"]\n", false},
      {"bad escape", "[\"\\x41\"]\n", false},
      {"lone high surrogate", "[\"\\uD800\"]\n", false},
      {"lone low surrogate", "[\"\\uDC00\"]\n", false},
      {"latin-1 byte", "[\"caf\xE9\"]\n", false},
      {"overlong utf-8", "[\"\xC0\xAF\"]\n", false},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]\n", false},
      {"leading zero", "[01]\n", false},
      {"bare dot", "[1.]\n", false},
      {"unterminated", "{\"a\": \"b}\n", false},
      {"text after", "{} x\n", false},
      {"nan", "[NaN]\n", false},
      {"deep", std::string(100, '[') + std::string(100, ']') + "\n", false},
  });
}

TEST(OutputChecksTest, Sfdisk) {
  // Both prefixes stop before the first partition, so a row can go on with either header or
  // partition lines. Rows about the label itself spell out their own.
  const std::string head = "# A partition table\nlabel: dos\nunit: sectors\nsector-size: 512\n";
  // With 4096-byte sectors the protective MBR, the GPT header and the four sectors of a 16384-byte
  // entry array fill 0 to 5, so 6 is the first usable sector.
  const std::string gpt = "label: gpt\nunit: sectors\nsector-size: 4096\nfirst-lba: 6\n";
  const std::string guid = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  // Names with a comma inside the quotes keep the check from simply splitting fields at commas. A
  // line that begins with a node name needs a number at its end, so "d3 :" passes and "disk :"
  // does not. 18446744073709551616 is 2^64, one more than a 64-bit size can hold.
  ExpectCases(SfdiskScriptProblem, {
      {"dos", head + "\n# a comment\nstart=2048, size=4096, type=c\n\nstart=8192, size=1, type=5\n", true},
      {"gpt with names", gpt + "start=6, size=10, type=" + guid + ", name=\"EFI, system\"\n"
                         "start=16, size=10, type=" + guid + "\n", true},
      {"kept dos, named", "label: dos\nlabel-id: 0x27272727\nunit: sectors\n"
                          "disk.imgp2 : start=2048, size=4096, type=c, bootable\n", true},
      {"kept gpt, named", "label: gpt\nlabel-id: " + guid + "\n"
                          "d3 : start=6, size=1, type=" + guid + ", uuid=" + guid +
                          ", attrs=\"RequiredPartition GUID:60\", name=\"a, b\"\n", true},
      {"named without a number", head + "disk : start=1, size=1, type=c\n", false},
      {"named with a colon", head + "a:b1 : start=1, size=1, type=c\n", false},
      {"uuid on dos", head + "start=1, size=1, type=c, uuid=" + guid + "\n", false},
      {"bad label-id", "label: dos\nlabel-id: 0x1\n", false},
      {"no label", "unit: sectors\nstart=1, size=1, type=c\n", false},
      {"comments alone", "# no table to write\n\n#   dd if=a of=a bs=512 count=1\n", true},
      {"headers without a label", "# no table\nunit: sectors\nsector-size: 512\n", false},
      {"two labels", head + "label: gpt\n", false},
      {"injected command", head + "start=2048, size=4096, type=c\nwrite\n", false},
      {"injected header after partitions", head + "start=2048, size=4096, type=c\nlabel-id: 0x1\n", false},
      {"unknown header", "label: dos\ndevice: /dev/sda\n", false},
      {"size 0", head + "start=0, size=0, type=c\n", false},
      {"size past 64 bits", head + "start=1, size=18446744073709551616, type=c\n", false},
      {"guid on dos", head + "start=1, size=1, type=" + guid + "\n", false},
      {"hex on gpt", gpt + "start=6, size=1, type=c\n", false},
      {"name on dos", head + "start=1, size=1, type=c, name=\"x\"\n", false},
      {"quote in a name", gpt + "start=6, size=1, type=" + guid + ", name=\"a\"b\"\n", false},
      {"extra field", head + "start=1, size=1, type=c, bootable, x\n", false},
      {"no newline", head + "start=1, size=1, type=c", false},
  });
}

// The check is narrower than the shell: "LABEL=" is valid shell but refused here. Empty text
// passes, yet an empty line may stand only between two blocks, not before, after or doubled.
TEST(OutputChecksTest, Export) {
  ExpectCases(ExportProblem, {
      {"two blocks", "DEVNAME=disk.img\nLABEL='MY DISK'\n\nDEVNAME='it'\\''s'\nUUID=1234-ABCD\n", true},
      {"nothing", "", true},
      {"empty value", "LABEL=\n", false},
      {"dollar", "LABEL=$HOME\n", false},
      {"command substitution", "LABEL=`id`\n", false},
      {"tilde", "DEVNAME=~/disk\n", false},
      {"semicolon", "LABEL=a;id\n", false},
      {"unclosed quote", "LABEL='abc\n", false},
      {"control in quotes", "LABEL='a\x1B[2J'\n", false},
      {"lower-case key", "label=x\n", false},
      {"line without key", "just text\n", false},
      {"two empty lines", "A=1\n\n\nB=2\n", false},
      {"leading empty line", "\nA=1\n", false},
      {"trailing empty line", "A=1\n\n", false},
  });
}

// A hex escape takes every hex digit that follows, so "\x9B" and "2J" are separate literals;
// joined, the 2 would become part of the escape. U+009B is tried both as a bare byte, which is
// malformed UTF-8, and as its well-formed encoding C2 9B. Tab is refused too, so columns have to
// be padded with spaces.
TEST(OutputChecksTest, Terminal) {
  ExpectCases(TerminalTextProblem, {
      {"plain with utf-8", "START  LABEL\n2048   \xC3\x89T\xC3\x89 \xE2\x82\xAC\n", true},
      {"escape", "a\x1B]0;title\x07", false},
      {"carriage return", "a\rb\n", false},
      {"tab", "a\tb\n", false},
      {"del", "a\x7F\n", false},
      {"raw 0x9b", "a\x9B" "2J\n", false},
      {"U+009B", "a\xC2\x9B" "2J\n", false},
      {"U+202E", "a\xE2\x80\xAE" "gpj.exe\n", false},
      {"U+2066", "a\xE2\x81\xA6\n", false},
      {"malformed", "\xF8\x88\x80\x80\x80\n", false},
  });
}

#if !defined(_WIN32)
// What the shell makes of a KEY=value line: the value of KEY after eval.
std::string ShellValue(const std::string& line) {
  // The line goes into a script file rather than after sh -c, where a second layer of quoting
  // would change what is tested. The process id keeps test processes that run at the same time
  // apart.
  const std::string script = "/tmp/kv_output_checks_" + std::to_string(::getpid()) + ".sh";
  FILE* file = std::fopen(script.c_str(), "w");
  // This text equals none of the expected values, so the caller's comparison fails and shows the
  // reason.
  if (file == nullptr) return "<no script>";
  // The line is passed as an argument, not as the format, because a tested word holds a percent
  // sign. The quotes around $KEY stop word splitting and globbing, and the shell's printf adds no
  // newline, so the output is exactly the value.
  std::fprintf(file, "%s\nprintf '%%s' \"$KEY\"\n", line.c_str());
  std::fclose(file);
  std::string out;
  if (FILE* shell = ::popen(("sh " + script).c_str(), "r")) {
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, shell)) > 0) out.append(buffer, n);
    ::pclose(shell);
  }
  std::remove(script.c_str());
  return out;
}

// The check must accept each word before the shell sees it; ASSERT ends the test at the first one
// refused.
TEST(OutputChecksTest, ShellTakesAcceptedWordsLiterally) {
  for (const std::string word : {"plain-1.0:/x@y%z+,", "'$(id) `id` ${HOME} ; | & > *'",
                                 "'it'\\''s'", "'~/a'", "'\xC3\xA9t\xC3\xA9'"}) {
    const std::string line = "KEY=" + word;
    ASSERT_EQ(ExportProblem(line + "\n"), "") << word;
    std::string expected;
    for (std::size_t i = 0; i < word.size(); ++i) {
      // Undoes the quoting by hand: \' gives one quote and skips both characters, and other quotes
      // are dropped, so 'it'\''s' becomes it's. This holds only while no quoted run in the list
      // ends in a backslash.
      if (word.compare(i, 2, "\\'") == 0) expected += '\'', ++i;
      else if (word[i] != '\'') expected += word[i];
    }
    EXPECT_EQ(ShellValue(line), expected) << word;
  }
}
#endif

}  // namespace
}  // namespace kv::test
