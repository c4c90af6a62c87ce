// fatprobe: finds the FAT12, FAT16, FAT32, BitLocker and UDF volumes of a
// disk image or block device with the analyser module, the way any host of
// the module does: it loads KvFATFileSystemAnalyser.dll from its own folder
// and asks it about each partition start, or about every sector with --scan.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Codepage.h"
#include "Console.h"
#include "DiskPicture.h"
#include "HumanSize.h"
#include "KvFatAnalyserVersion.h"
#include "Neighbours.h"
#include "PictureFile.h"
#include "Probe.h"
#include "Report.h"
#include "RestoreProposal.h"
#include "SfdiskScript.h"
#include "SafeText.h"
#include "digest/Digest.h"
#include "formats/DiskImage.h"

namespace {

using namespace fatprobe;

// The exit statuses are what scripts test, and kHelp spells them out, so the two must change
// together. Their numbers are no ranking: Run lets 3 win over 0, 0 over 1, and 1 over 2.
constexpr int kExitFound = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNothingFound = 2;
constexpr int kExitHashMismatch = 3;

// One command line after parsing. ParseOptions fills it and refuses combinations that make no
// sense; from then on it is passed as const. RequestFor copies what the engine needs, while the
// fields that choose the output (json, exportKeys, sfdisk, svg and the two sfdisk settings) are
// read only in this file.
struct Options {
  std::vector<std::string> images;
  // Optional rather than 0 for "not given", because sector 0 is a valid start.
  std::optional<std::uint64_t> start;
  bool scan = false;
  std::uint64_t scanFirst = 0;
  // Stands for the end of the device, and is also what ParseRange stores for an open range such as
  // "2048-".
  std::uint64_t scanLast = UINT64_MAX;
  bool scanLastGiven = false;  // the range named its last sector
  // 0 when the option is absent; the smallest size accepted is 512.
  std::uint32_t sectorSize = 0;
  FormatChoice format = FormatChoice::kByContent;
  // 0 when nothing was asked for. ThreadCount refuses 0, so a given value cannot be mistaken for a
  // missing one.
  unsigned threads = 0;
  bool checkDates = false;
  bool checkTimes = false;
  bool json = false;
  bool exportKeys = false;
  bool sfdisk = false;
  std::string svg;  // the picture's file, empty for none
  bool ignoreTable = false;
  // kNone means that --sfdisk-label was not given; the value goes to PlanRestore as it is.
  TableKind sfdiskLabel = TableKind::kNone;
  bool all = false;
  bool progress = false;
  bool layout = false;
  bool details = false;
  unsigned codepage = kDefaultCodepage;
  // In the order given, each kind once.
  std::vector<DigestKind> hashes;
  bool hashVolumes = false;
  bool demo = false;
  bool help = false;
  bool version = false;
};

// What fatprobe says, on stderr, when it is given nothing to analyse.
const char kUsage[] =
    "Usage: fatprobe [OPTIONS] IMAGE...\n"
    "       fatprobe [OPTIONS] --demo\n"
    "Finds the FAT, BitLocker and UDF volumes on each disk image or block device\n"
    "(--demo: on a built-in demo disk). fatprobe --help gives every option.\n";

// Thrown while the arguments are parsed and caught in Main alone, which adds the pointer to --help
// and returns 1. It does not derive from std::exception, so the handlers in AnalyseGuarded would
// let it through: it must not be thrown once images are being analysed.
struct UsageError {
  std::string message;
};

// The whole text has to be digits: a sign, a space or a unit after the number makes it fail.
// Leading zeros do not mean octal, so "010" is 10. On failure `value` keeps what it held.
bool ParseNumber(const std::string& text, std::uint64_t& value) {
  if (text.empty()) return false;
  std::size_t i = 0;
  int base = 10;
  // The size test asks for at least one digit after the prefix. A bare "0x" stays in base 10 and
  // fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  std::uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return false;
    // Tests v * base + digit against the maximum without computing it, since the sum itself could
    // wrap. For 18446744073709551615, the largest value, v is 1844674407370955161 before the last
    // digit and the limit for digit 5 is the same number, so it passes; with a last digit of 6 the
    // limit is one lower and the number is refused.
    if (v > (UINT64_MAX - static_cast<unsigned>(digit)) / base) return false;
    v = v * base + static_cast<unsigned>(digit);
  }
  value = v;
  return true;
}

// For options whose value must be a number; the caller checks the range. Failure leaves by
// UsageError, so a returned value is always one that was parsed.
std::uint64_t NumberOption(const std::string& option, const std::string& text) {
  std::uint64_t value = 0;
  if (!ParseNumber(text, value))
    throw UsageError{"option " + option + " needs a number, not '" + text + "'"};
  return value;
}

// "FIRST-LAST" or "FIRST-" (to the end of the device).
bool ParseRange(const std::string& text, std::uint64_t& first, std::uint64_t& last) {
  // The first dash divides the text, so "10-20-30" fails because "20-30" is no number. Refusing a
  // dash at the front keeps an option that follows a bare --scan from being read as a range.
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  // `first` is already written if the tail then turns out to be wrong, so a caller may use the two
  // values only when the result is true.
  if (!ParseNumber(text.substr(0, dash), first)) return false;
  const std::string tail = text.substr(dash + 1);
  if (tail.empty()) {
    last = UINT64_MAX;
    return true;
  }
  return ParseNumber(tail, last);
}

// A thread count from --threads or FATPROBE_THREADS, named `what`.
unsigned ThreadCount(const std::string& what, const std::string& text) {
  // `what` serves as the name in the messages, and only a name starting with "--" gets the word
  // "option" before it: "option --threads needs a number", but "FATPROBE_THREADS needs a number".
  std::uint64_t threads = 0;
  if (!ParseNumber(text, threads))
    throw UsageError{(what.rfind("--", 0) == 0 ? "option " : "") + what +
                     " needs a number, not '" + text + "'"};
  // This only catches senseless values. ScanThreadCount later cuts the count to kMaxScanThreads
  // and to the number of chunks, so 1024 is accepted here but never reached in a scan.
  if (threads == 0 || threads > 1024)
    throw UsageError{what + " must be from 1 to 1024, not " + std::to_string(threads)};
  return static_cast<unsigned>(threads);
}

// Call it only with text that ParseRange accepted, which is never empty; back() needs a last
// character. It tells "5-" from a range that spells out the largest number, which ParseRange turns
// into the same `last`.
bool RangeNamesItsEnd(const std::string& text) { return text.back() != '-'; }

// The value a bare --scan gets: no range, the whole device.
constexpr const char* kWholeDevice = "whole-device";

// The groups of --help, in its order.
constexpr const char* kReadGroup = "What to read";
constexpr const char* kLookGroup = "What to look for";
constexpr const char* kPrintGroup = "What to print";
constexpr const char* kPlanGroup = "The plan";

// A flag: given bare, never with a value ("--json=1" is a usage error).
CLI::Option* Flag(CLI::App& app, const char* name, bool& value, const char* help,
                  const char* group) {
  return app.add_flag(name, value, help)->disable_flag_override()->group(group);
}

// An option with a value (METAVAR in --help), checked and stored by `take`
// each time it is given: the last one counts.
template <typename Take>
CLI::Option* Valued(CLI::App& app, const char* name, const char* metavar, const char* help,
                    const char* group, Take take) {
  return app.add_option(name)
      ->description(help)
      ->option_text(metavar)
      ->group(group)
      ->each([name, take](const std::string& value) { take(std::string(name), value); });
}

void DeclareReading(CLI::App& app, Options& o) {
  Flag(app, "--demo", o.demo, "analyse a built-in demo disk in place of IMAGE", kReadGroup);
  Valued(app, "--sector-size", "N", "sectors of N bytes instead of the device's own", kReadGroup,
         [&o](const std::string& name, const std::string& text) {
           const std::uint64_t size = NumberOption(name, text);
           if (!IsSoundSectorSize(size))
             throw UsageError{"--sector-size must be a power of two from 512 to 65536, not " +
                              std::to_string(size)};
           o.sectorSize = static_cast<std::uint32_t>(size);
         });
  Valued(app, "--format", "raw", "read IMAGE as a raw disk, never as a container", kReadGroup,
         [&o](const std::string&, const std::string& format) {
           if (format != "raw" && format != "auto")
             throw UsageError{"--format must be raw or auto, not '" + format + "'"};
           o.format = format == "raw" ? FormatChoice::kRaw : FormatChoice::kByContent;
         });
  Valued(app, "--threads", "N", "scan with N threads (default: one per core)", kReadGroup,
         [&o](const std::string& name, const std::string& text) {
           o.threads = ThreadCount(name, text);
         });
  Flag(app, "--progress", o.progress, "a scan's progress also where stderr is no terminal",
       kReadGroup);
  Valued(app, "--hash", "LIST", "digest the media with md5, sha1, sha256 (comma-separated)",
         kReadGroup, [&o](const std::string&, const std::string& list) {
           o.hashes.clear();
           std::size_t at = 0;
           while (true) {
             const std::size_t comma = list.find(',', at);
             const std::string name =
                 list.substr(at, comma == std::string::npos ? comma : comma - at);
             const std::optional<DigestKind> kind = DigestByName(name);
             if (!kind)
               throw UsageError{"--hash takes md5, sha1 and sha256, comma-separated, not '" +
                                name + "'"};
             if (std::find(o.hashes.begin(), o.hashes.end(), *kind) == o.hashes.end())
               o.hashes.push_back(*kind);
             if (comma == std::string::npos) break;
             at = comma + 1;
           }
         });
  Flag(app, "--hash-volumes", o.hashVolumes, "with --hash: digest each volume's bytes as well",
       kReadGroup);
}

void DeclareLooking(CLI::App& app, Options& o) {
  Valued(app, "--start", "N", "analyse only the volume that starts at sector N", kLookGroup,
         [&o](const std::string& name, const std::string& text) {
           o.start = NumberOption(name, text);
         });
  // A flag whose value, when given, is the range: "--scan=FIRST-LAST", or
  // "--scan FIRST-LAST" as JoinScanRange makes it.
  app.add_flag(std::string("--scan{") + kWholeDevice + "}")
      ->description("look for volumes at every sector, from FIRST to LAST")
      ->option_text("[FIRST-LAST]")
      ->group(kLookGroup)
      ->each([&o](const std::string& range) {
        o.scan = true;
        o.scanFirst = 0;
        o.scanLast = UINT64_MAX;
        o.scanLastGiven = false;
        if (range == kWholeDevice) return;
        std::uint64_t first = 0, last = 0;
        if (!ParseRange(range, first, last))
          throw UsageError{"--scan needs a range FIRST-LAST, not '" + range + "'"};
        if (first > last)
          throw UsageError{"--scan range " + std::to_string(first) + "-" + std::to_string(last) +
                           " ends before it starts"};
        o.scanFirst = first;
        o.scanLast = last;
        o.scanLastGiven = RangeNamesItsEnd(range);
      });
  Flag(app, "--check-dates", o.checkDates, "accept a label only after entries of valid dates",
       kLookGroup);
  Flag(app, "--check-times", o.checkTimes, "the same for the times of directory entries",
       kLookGroup);
  Valued(app, "--codepage", "N", "decode FAT labels in code page N (default 437)", kLookGroup,
         [&o](const std::string& name, const std::string& text) {
           const std::uint64_t page = NumberOption(name, text);
           if (page == 0 || page > 65535)
             throw UsageError{"--codepage must be from 1 to 65535, not " + std::to_string(page)};
           o.codepage = static_cast<unsigned>(page);
         });
}

void DeclarePrinting(CLI::App& app, Options& o) {
  Flag(app, "--json", o.json, "one JSON document per image, each on one line", kPrintGroup);
  Flag(app, "--export", o.exportKeys, "KEY=value lines as blkid prints them", kPrintGroup);
  Flag(app, "--all", o.all, "show the copies of volumes in the table and the export",
       kPrintGroup);
  Flag(app, "--layout", o.layout, "every region of the disk, from sector 0 to its end",
       kPrintGroup);
  Flag(app, "--details", o.details, "each volume's boot-sector fields and FAT state",
       kPrintGroup);
  Valued(app, "--svg", "FILE", "also draw the disk as an SVG picture in FILE (\"-\": stdout)",
         kPrintGroup, [&o](const std::string&, const std::string& file) {
           if (file.empty()) throw UsageError{"--svg needs a file name"};
           o.svg = file;
         });
  Flag(app, "-h,--help", o.help, "show this help", kPrintGroup);
  Flag(app, "--version", o.version, "print fatprobe's version and the optional parts it has",
       kPrintGroup);
}

void DeclarePlan(CLI::App& app, Options& o) {
  Flag(app, "--sfdisk", o.sfdisk, "with --scan: a plan whose steps write only a copy",
       kPlanGroup);
  Flag(app, "--ignore-table", o.ignoreTable, "with --sfdisk: plan as if the disk had no table",
       kPlanGroup);
  Valued(app, "--sfdisk-label", "L", "with --sfdisk: the label of the plan, dos or gpt",
         kPlanGroup, [&o](const std::string&, const std::string& label) {
           if (label != "dos" && label != "gpt")
             throw UsageError{"--sfdisk-label must be dos or gpt, not '" + label + "'"};
           o.sfdiskLabel = label == "dos" ? TableKind::kMbr : TableKind::kGpt;
         });
}

// --help: the usage, the options by group, one line each, examples, the
// exit statuses and where the rules are. The manual page gives each
// option in full, in the same groups.
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(22); }

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string text =
        "Usage: fatprobe [OPTIONS] IMAGE...\n"
        "       fatprobe [OPTIONS] --demo\n" +
        app->get_description() + "\n";
    for (const char* group : {kReadGroup, kLookGroup, kPrintGroup, kPlanGroup})
      text += make_group(group, false, app->get_options([group](const CLI::Option* option) {
        return option->get_group() == group;
      }));
    return text + "\n" + app->get_footer() + "\n";
  }

  std::string make_option_name(const CLI::Option* option, bool) const override {
    std::string names;
    for (const std::string& name : option->get_snames()) names += "-" + name + ", ";
    for (const std::string& name : option->get_lnames()) names += "--" + name + ", ";
    return names.substr(0, names.size() - 2);
  }
};

const char kDescription[] =
    "Finds the FAT12, FAT16, FAT32, BitLocker and UDF volumes on each IMAGE, a disk\n"
    "image file or a block device (\"-\": standard input), read and never written.\n"
    "Numbers are decimal, or 0x followed by hexadecimal digits.";

const char kFooter[] =
    "Examples:\n"
    "  fatprobe disk.img\n"
    "  fatprobe --scan 0-2097151 disk.img\n"
    "  fatprobe --json a.img b.img > volumes.jsonl\n"
    "  fatprobe --scan --sfdisk disk.img > table.sfdisk\n"
    "\n"
    "Exit status:\n"
    "  0  at least one volume was found\n"
    "  1  an error: a usage error, the image cannot be opened or read, the module\n"
    "     cannot be loaded, it gave no answer and nothing was found, or the output\n"
    "     or a warning cannot be written\n"
    "  2  the image was read but no volume was found\n"
    "  3  --hash computed a digest that differs from the one the image records\n"
    "\n"
    "The manual (man fatprobe) gives the rules of each option, the table's columns,\n"
    "the JSON fields, the warnings and the exit status of several images.";

void DeclareOptions(CLI::App& app, Options& o) {
  app.description(kDescription);
  app.footer(kFooter);
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag();  // -h and --help are fatprobe's own flag, printed by Main
  app.allow_extras();   // unknown options are named by ParseOptions
  // "/x" is a path on every system, never an option.
  app.allow_windows_style_options(false);
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  DeclareReading(app, o);
  DeclareLooking(app, o);
  DeclarePrinting(app, o);
  DeclarePlan(app, o);
  app.add_option("IMAGE", o.images)->group("")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Whether `arg`, before any "--", is an option that takes the next
// argument as its value ("--start 2048").
bool TakesNextArgument(const CLI::App& app, const std::string& arg) {
  if (arg.rfind("--", 0) != 0 || arg.find('=') != std::string::npos) return false;
  const CLI::Option* option = app.get_option_no_throw(arg);
  return option != nullptr && option->get_expected_min() > 0;
}

// The arguments as the parser takes them. The range of --scan is optional:
// the argument after a bare --scan is its range when it looks like one
// (name an image 10-20 as ./10-20). Every other argument that starts with
// '-' is an option, so that "-5" is an unknown one, not an image; -h is the
// only short one.
std::vector<std::string> JoinScanRange(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      joined.insert(joined.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::uint64_t first = 0, last = 0;
    if (arg == "--scan" && i + 1 < args.size() && ParseRange(args[i + 1], first, last)) {
      joined.push_back("--scan=" + args[++i]);
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg != "-h")
      throw UsageError{"unknown option '" + arg + "'"};
    // A flag takes no value, not even one the parser would take for its
    // own ("--json=true"). An empty value after '=' is still a value, which
    // the parser would take for none and fill with the next argument: it is
    // passed on as an empty argument, for the option's own check.
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      const std::string name = arg.substr(0, eq);
      if (arg == "--scan=") throw UsageError{"--scan needs a range FIRST-LAST, not ''"};
      const CLI::Option* option = app.get_option_no_throw(name);
      if (option != nullptr && name != "--scan" && option->get_expected_min() == 0)
        throw UsageError{"option " + name + " takes no value"};
      if (option != nullptr && eq + 1 == arg.size()) {
        joined.push_back(name);
        joined.push_back("");
        continue;
      }
    }
    joined.push_back(arg);
    if (TakesNextArgument(app, arg) && i + 1 < args.size()) joined.push_back(args[++i]);
  }
  return joined;
}

// The parser's own complaints, in fatprobe's words where it has them.
std::string UsageMessage(const CLI::ParseError& error) {
  const std::string what = error.what();
  if (const std::size_t at = what.find(" was given a disallowed flag override");
      at != std::string::npos)
    return "option --" + what.substr(0, at) + " takes no value";
  if (const std::size_t at = what.find(": 1 required"); at != std::string::npos)
    return "option " + what.substr(0, at) + " needs a value";
  return what;
}

// The rules between options, checked once all are read.
void CheckCombinations(const Options& o) {
  if (o.demo && !o.images.empty()) throw UsageError{"--demo takes no image"};
  if (o.start && o.scan) throw UsageError{"--start and --scan cannot be used together"};
  if (o.json && o.exportKeys) throw UsageError{"--json and --export cannot be used together"};
  if (o.sfdisk && !o.scan) throw UsageError{"--sfdisk needs --scan"};
  if (o.hashVolumes && o.hashes.empty()) throw UsageError{"--hash-volumes needs --hash"};
  if (o.ignoreTable && !o.sfdisk) throw UsageError{"--ignore-table needs --sfdisk"};
  if (o.sfdiskLabel != TableKind::kNone && !o.sfdisk)
    throw UsageError{"--sfdisk-label needs --sfdisk"};
  if (o.sfdisk && (o.json || o.exportKeys))
    throw UsageError{"--sfdisk cannot be used with --json or --export"};
  // A table proposal is for one disk: scripts for several would run together.
  if (o.sfdisk && o.images.size() > 1) throw UsageError{"--sfdisk takes one image"};
  // One picture per run: pictures of several disks would replace each other.
  if (!o.svg.empty() && o.images.size() > 1) throw UsageError{"--svg takes one image"};
  if (o.svg == "-" && (o.json || o.exportKeys || o.sfdisk))
    throw UsageError{"--svg - cannot be used with --json, --export or --sfdisk"};
}

// `args` are the arguments after the program's name, in UTF-8. `help`
// gets the text of --help.
Options ParseOptions(const std::vector<std::string>& args, std::string& help) {
  Options o;
  CLI::App app("", "fatprobe");
  DeclareOptions(app, o);
  std::vector<std::string> reversed = JoinScanRange(app, args);
  std::reverse(reversed.begin(), reversed.end());  // the parser takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    throw UsageError{UsageMessage(error)};
  }
  for (const std::string& extra : app.remaining())
    if (extra != "--")
      throw UsageError{"unknown option '" +
                       (extra.rfind("--", 0) == 0 ? extra.substr(0, extra.find('=')) : extra) +
                       "'"};
  // The text of --help is laid out only when it is asked for: laying it
  // out costs as many instructions as all the rest of a run's start.
  if (o.help) help = app.help();
  CheckCombinations(o);
  // The default thread count of a machine or a batch, checked as --threads
  // is whenever it is set, so that a mistyped value is never quietly unused.
  if (const char* env = std::getenv("FATPROBE_THREADS"); env != nullptr && *env != '\0') {
    const unsigned threads = ThreadCount("FATPROBE_THREADS", env);
    if (o.threads == 0) o.threads = threads;
  }
  return o;
}

// The progress of a scan on one line of the terminal, redrawn in place:
// with an escape sequence that erases the old line where the terminal
// takes one, else with spaces over it.
class ProgressBar {
 public:
  // Nothing is written until the first Show, so a bar that is made and never used leaves stderr
  // untouched.
  explicit ProgressBar(ProgressStyle style) : style_(style) {}
  ~ProgressBar() {
    // An empty line erases what is shown. In the style for logs Draw writes nothing for it, so a
    // log keeps its last line.
    if (drawn_) Draw("");
  }
  void Show(const ScanProgress& progress) {
    constexpr int kWidth = 30;
    const std::uint64_t done = progress.done, total = progress.total;
    // An empty total counts as finished, which also avoids dividing by zero. The division rounds
    // down: 999 of 1000 is 99, and 100 appears only once everything is done.
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    // Progress may be reported many times within one percent; only a new percent or a new activity
    // is drawn, which holds a log to one line for each. Activities are compared by address, not by
    // text, so the same words at another address count as a change.
    if (percent == lastPercent_ && progress.activity == lastActivity_) return;
    lastPercent_ = percent;
    lastActivity_ = progress.activity;
    // Rounded down as well: 50 percent fills 15 of the 30 places, 99 percent 29, and only 100
    // percent fills them all.
    const int filled = percent * kWidth / 100;
    char text[160];
    // snprintf cuts the text at 159 characters instead of running over the buffer. The temporary
    // strings behind the c_str() calls live until the call has returned.
    std::snprintf(text, sizeof text, "%s [%s%s] %3d%%  %s of %s", progress.activity,
                  std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                  percent, HumanSize(done * progress.sectorSize).c_str(),
                  HumanSize(total * progress.sectorSize).c_str());
    Draw(text);
    drawn_ = true;
  }

 private:
  void Draw(const std::string& line) {
    if (style_ == ProgressStyle::kLines) {
      // A log takes each update as a line of its own, and no erasing.
      if (!line.empty()) WriteText(stderr, line + "\n");
      std::fflush(stderr);
      return;
    }
    // The carriage return takes the cursor to the start of the line, so each update lies over the
    // one before and no newline is written.
    std::string out = "\r";
    if (style_ == ProgressStyle::kEscapes) {
      out += "\033[K" + line;
    } else {
      out += line;
      // Without an erase sequence the tail of a longer old line has to be covered. After 60
      // characters, a line of 52 gets 8 spaces, and is then written once more so that the cursor
      // stops right behind it.
      if (line.size() < shownLength_) {
        out.append(shownLength_ - line.size(), ' ');
        out += "\r" + line;
      }
    }
    shownLength_ = line.size();
    WriteText(stderr, out);
    std::fflush(stderr);
  }

  ProgressStyle style_;
  // No real percentage is negative, so the first Show draws even at 0 percent.
  int lastPercent_ = -1;
  const char* lastActivity_ = nullptr;
  std::size_t shownLength_ = 0;
  bool drawn_ = false;
};

// The progress line of one scan: the terminal is prepared at the first
// report of progress, and the line erased and the terminal given back when
// this ends.
class ScanProgressLine {
 public:
  // `forced`: one line per update where stderr is no terminal (--progress).
  explicit ScanProgressLine(bool forced) : forced_(forced) {}
  ~ScanProgressLine() {
    // The bar has to go first: its destructor still writes to the terminal that ProgressTerminal
    // prepared.
    bar_.reset();
    terminal_.reset();
  }
  void Show(const ScanProgress& progress) {
    // Set on the first call whatever the style turns out to be, so the terminal is examined only
    // once. Where there is none and --progress was not given, bar_ stays empty and later calls do
    // nothing.
    if (!terminal_) {
      terminal_.emplace();
      if (terminal_->style() != ProgressStyle::kNone) bar_.emplace(terminal_->style());
      else if (forced_) bar_.emplace(ProgressStyle::kLines);
    }
    if (bar_) bar_->Show(progress);
  }

 private:
  bool forced_;
  std::optional<ProgressTerminal> terminal_;
  std::optional<ProgressBar> bar_;
};

// Why stdout first failed to take what was written to it (an errno), once
// it has.
int stdoutError = 0;

void FlushStdout() {
  // errno is read right after the failing call, before another call can change it, and only the
  // first failure is kept, since later ones may give a different reason. Finish puts it into its
  // message.
  if (std::fflush(stdout) != 0 && stdoutError == 0) stdoutError = errno;
}

// A line on the standard error. Paths, library messages and what an image
// holds are escaped here, where they are written.
void Say(const std::string& message) {
  WriteText(stderr, "fatprobe: " + EscapeText(message) + "\n");
}

// Returns the status so that callers can report and leave in one statement.
int Fail(const std::string& message) {
  Say(message);
  return kExitFailed;
}

// `image` is empty for the demo disk. The fields are copied one by one, so an option meant for the
// engine has no effect until it is added here too. The progress callback is left to AnalyseImage,
// which owns the line it draws on.
ProbeRequest RequestFor(const Options& options, const std::optional<std::string>& image) {
  ProbeRequest request;
  request.path = image;
  request.start = options.start;
  request.scan = options.scan;
  request.scanFirst = options.scanFirst;
  request.scanLast = options.scanLast;
  request.scanLastGiven = options.scanLastGiven;
  request.threads = options.threads;
  request.sectorSize = options.sectorSize;
  request.format = options.format;
  request.checkDates = options.checkDates;
  request.checkTimes = options.checkTimes;
  request.showCopies = options.all;
  request.showLayout = options.layout;
  request.details = options.details;
  request.codepage = options.codepage;
  request.hashes = options.hashes;
  request.hashVolumes = options.hashVolumes;
  request.notice = [](const std::string& text) { Say(text); };
  return request;
}

// Every warning, the disk's, its partitions' and its volumes', on stderr
// whatever the form of the report (the JSON document holds them as well):
// stdout may be a script or a document that a warning must not break into.
void PrintWarnings(const DiskReport& report, const std::string& shownName) {
  // The name goes in front of each warning, because in a run over several images they all end up
  // on the same stderr.
  const auto say = [&](const std::string& w) {
    Say(shownName + ": warning: " + w);
  };
  for (const std::string& w : report.warnings) say(w);
  for (const Partition& p : report.layout.partitions)
    for (const std::string& w : p.warnings) say(w);
  for (const VolumeRow& row : report.rows)
    for (const std::string& w : row.warnings) say(w);
}

// The report in the form the options choose, after `separator`. `printed`
// is set once a report is printed (an export with nothing to export
// prints nothing, not even the separator).
void PrintReport(const Options& options, const DiskReport& report, const std::string& shownName,
                 const char* separator, bool& printed) {
  if (options.sfdisk) {
    WriteText(stdout, separator);
    RestoreOptions restore;
    restore.ignoreTable = options.ignoreTable;
    restore.label = options.sfdiskLabel;
    RestorePlan plan = PlanRestore(report.layout, report.rows, report.deviceSectors,
                                   report.sectorSize, restore);
    plan.signaturesConfirmed = report.signaturesConfirmed;
    WriteText(stdout, SfdiskScript(plan, RestoreSource{shownName, report.format, report.segments}));
    printed = true;
  } else if (options.json) {
    PrintJson(stdout, report);
    printed = true;
  } else if (options.exportKeys) {
    printed = PrintExport(stdout, report, separator) || printed;
  } else {
    WriteText(stdout, separator);
    PrintTable(stdout, report);
    printed = true;
  }
  FlushStdout();
}

// An image that could not be analysed: named on stderr and, with --json,
// given its line on stdout as well, so that the JSON Lines of a batch are
// one per image given. The other forms print nothing for it: a table or an
// export block would pass for an image that was read, and an sfdisk script
// for a disk whose table was seen.
int FailImage(const Options& options, const std::optional<std::string>& image,
              const std::string& error) {
  if (options.json) {
    PrintJsonFailure(stdout, image, error);
    FlushStdout();
  }
  return Fail(error);
}

// Analyses one image (or the demo disk, for an empty `image`) and prints
// its report; returns its exit status.
int AnalyseImage(const Options& options, const std::optional<std::string>& image,
                 const char* separator, bool& printed) {
  ProbeRequest request = RequestFor(options, image);
  std::optional<ScanProgressLine> line;
  if (options.scan || !options.hashes.empty()) {
    line.emplace(options.progress);
    request.progress = [&line](const ScanProgress& progress) { line->Show(progress); };
  }
  const DiskReport report = ProbeImage(request);
  line.reset();
  if (report.Failed()) return FailImage(options, image, report.error);
  const std::string shownName = report.demo ? "demo disk" : report.image;
  PrintWarnings(report, shownName);
  if (options.svg != "-") PrintReport(options, report, shownName, separator, printed);
  if (!options.svg.empty()) {
    std::string error;
    if (!WriteWholeFile(options.svg, DiskPicture(report), report.imageFiles, error))
      return Fail(error);
  }
  if (!report.hashMismatches.empty()) return kExitHashMismatch;
  if (report.hashed && !report.hashError.empty()) return kExitFailed;
  if (FoundVolume(report)) return kExitFound;
  return ModuleFailed(report) ? kExitFailed : kExitNothingFound;
}

int AnalyseGuarded(const Options& options, const std::optional<std::string>& image,
                   const char* separator, bool& printed) {
  // An exception ends the work on this image only and becomes its status, so Run goes on with the
  // next. bad_alloc is caught ahead of its base class to get a message of its own instead of the
  // library's text.
  try {
    return AnalyseImage(options, image, separator, printed);
  } catch (const std::bad_alloc&) {
    return FailImage(options, image, "out of memory");
  } catch (const std::exception& e) {
    return FailImage(options, image, e.what());
  }
}

// Each image in turn, whatever became of the ones before it. The table
// gives one block per image, separated by an empty line; --json one
// document per line. Any volume found anywhere: 0; else any image that
// failed: 1; else (all read, nothing found) 2.
int Run(const Options& options) {
  bool printed = false;
  // The demo is a single report, so its status is passed on as it is and no separator is needed.
  if (options.demo) return AnalyseGuarded(options, std::nullopt, "", printed);
  // A code page this system cannot convert fails every image alike: said once.
  std::string decoderError;
  // The decoder opened here is thrown away; only whether it opens matters.
  if (!LabelDecoder::Open(options.codepage, decoderError)) return Fail(decoderError);
  bool found = false, failed = false, mismatched = false;
  for (const std::string& image : options.images) {
    // The empty line depends on whether a report was printed before, not on the position in the
    // list: if the first image fails, the second one's table starts without a blank line. JSON
    // Lines get none.
    const int status =
        AnalyseGuarded(options, image, printed && !options.json ? "\n" : "", printed);
    found = found || status == kExitFound;
    failed = failed || status == kExitFailed;
    mismatched = mismatched || status == kExitHashMismatch;
    // The error state of stdout stays set once a write has failed, so this also sees a failure
    // from the middle of a report. Finish then turns it into the exit status.
    if (std::ferror(stdout)) break;  // the rest could not be written either
  }
  // Statuses 2, 1 and 0 from three images give 0, and the failed one is known only from stderr; a
  // single 3 among them makes the run 3.
  if (mismatched) return kExitHashMismatch;
  if (found) return kExitFound;
  return failed ? kExitFailed : kExitNothingFound;
}

// `status`, unless what was written to stdout did not all arrive (a full
// disk, a device that refuses it): a truncated document or script must not
// pass for a whole one, so that fails the run with one line on stderr.
int Finish(int status) {
  FlushStdout();
  if (std::ferror(stdout))
    return Fail(std::string("cannot write to standard output") +
                (stdoutError != 0 ? std::string(": ") + std::strerror(stdoutError)
                                  : std::string()));
  // A warning or message that did not reach stderr fails the run as well:
  // a run that had something to say must not pass for one that had not.
  std::fflush(stderr);
  if (std::ferror(stderr) && (status == kExitFound || status == kExitNothingFound))
    return kExitFailed;
  return status;
}

int Main(const std::vector<std::string>& args) {
  Options options;
  std::string help;
  try {
    options = ParseOptions(args, help);
  } catch (const UsageError& e) {
    Say(e.message + " (see fatprobe --help)");
    return kExitFailed;
  }
  if (!options.hashes.empty() && !DigestsAvailable())
    return Fail("--hash: this build of fatprobe has no digest library (it is built with "
                "OpenSSL's libcrypto on Linux, CNG on Windows)");
  // The digest library is loaded only for --hash, and checked before anything is read.
  if (!options.hashes.empty())
    if (std::string why = DigestLibraryProblem(); !why.empty()) return Fail("--hash: " + why);
  if (options.help) {
    WriteText(stdout, help);
    WriteText(stdout, ImageFormatsHelp());
    WriteText(stdout, DigestsAvailable()
                          ? std::string("This build computes --hash digests through ") +
                                DigestLibrary() + ".\n"
                          : std::string("This build has no digest library: --hash is refused.\n"));
    WriteText(stdout, CanNameNeighbours()
                          ? "This build names what the module does not know through libblkid, in\n"
                            "containers and split raw images from the first and last MiB of each region.\n"
                          : "This build has no libblkid: what the module does not know stays "
                            "unknown, in raw images and containers alike.\n");
    return Finish(EXIT_SUCCESS);
  }
  if (options.version) {
    // The version, then the optional parts as this build has them: "+NAME"
    // built with it, "-NAME" without.
    WriteText(stdout, "fatprobe " KV_FAT_ANALYSER_VERSION "\n");
    WriteText(stdout, std::string(CanNameNeighbours() ? "+" : "-") + "libblkid " +
                          ContainerLibraries() + (DigestsAvailable() ? " +digests" : " -digests") +
                          "\n");
    return Finish(EXIT_SUCCESS);
  }
  // Nothing to analyse is a mistake, not a request for the demo: a batch
  // whose file list came out empty must not pass for one that found volumes.
  if (options.images.empty() && !options.demo) {
    WriteText(stderr, kUsage);
    return kExitFailed;
  }
  return Finish(Run(options));
}

}  // namespace

#if defined(_WIN32)
// The command line as UTF-16, so that every file name arrives whole,
// whatever the system's code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  // Starts at 1 because ParseOptions expects the arguments without the program's name.
  for (int i = 1; i < argc; ++i) args.push_back(Utf8FromWide(argv[i]));
  return Main(args);
}
#else
// Here the arguments are passed on as the bytes the system gave, without conversion, and again
// without the program's name.
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
