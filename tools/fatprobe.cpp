// fatprobe: finds the FAT12, FAT16, FAT32, BitLocker and UDF volumes of a
// disk image or block device with the analyser module, the way any host of
// the module does: it loads KvFATFileSystemAnalyser.dll from its own folder
// and asks it about each partition start, or about every sector with --scan.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

constexpr int kExitFound = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNothingFound = 2;
constexpr int kExitHashMismatch = 3;

const char kHelp[] =
    "Usage: fatprobe [OPTIONS] IMAGE...\n"
    "       fatprobe [OPTIONS] --demo\n"
    "\n"
    "Finds the FAT12, FAT16, FAT32, BitLocker and UDF volumes on IMAGE, a disk\n"
    "image file or a block device, which is opened read-only and never written\n"
    "(\"-\" is standard input, when it is a file or a block device).\n"
    "On Windows IMAGE may also be a raw disk (\\\\.\\PhysicalDrive1) or volume\n"
    "(\\\\.\\E:), opened as administrator; it is read in whole sectors of the\n"
    "size its drivers report, up to the length they report.\n"
    "The partition table (MBR with extended and logical partitions, or GPT) says\n"
    "where volumes start; without one, the volume at sector 0 is analysed.\n"
    "Several images are analysed each in turn, and an image that cannot be read\n"
    "does not stop the others: the table gives one block per image, separated by\n"
    "an empty line, and --json one document per image, each on a line of its own.\n"
    "An image that fails is named on standard error; with --json it also gets its\n"
    "line, {\"schema\": 2, \"image\": PATH, \"error\": WHY}, so that the lines name\n"
    "every image given, in order. The table, --export and --sfdisk print nothing for\n"
    "it. Without IMAGE and without --demo, fatprobe prints its usage and fails.\n"
    "\n"
    "Options:\n"
    "  --start N           analyse only the volume that starts at sector N\n"
    "                        fatprobe --start 2048 disk.img\n"
    "  --scan [FIRST-LAST] look for volumes at every sector from FIRST to LAST\n"
    "                      (default: the whole device), also outside every\n"
    "                      partition; a hit inside a volume already found that\n"
    "                      is a copy of it (a FAT32 backup boot sector, another\n"
    "                      copy of its boot sector, a UDF descriptor) is shown\n"
    "                      as a copy, in the table only with --all; beside the\n"
    "                      module's FAT, BitLocker and UDF it looks for NTFS\n"
    "                      and exFAT boot sectors and ext2/3/4 superblocks,\n"
    "                      confirmed by libblkid where this build has it (else\n"
    "                      shown unconfirmed), their backups shown as copies;\n"
    "                      a FAT32, NTFS or exFAT volume whose boot sector is\n"
    "                      damaged but whose backup is intact is shown at its\n"
    "                      own start, read from the backup, with a warning\n"
    "                        fatprobe --scan disk.img\n"
    "                        fatprobe --scan 0-2097151 disk.img\n"
    "                      (an argument right after --scan that looks like a\n"
    "                      range is the range: name an image 10-20 as ./10-20)\n"
    "  --sector-size N     sectors of N bytes (a power of two from 512 to 65536)\n"
    "                      instead of the device's own; for an image file, the\n"
    "                      size whose second sector holds a GPT header, else the\n"
    "                      size at which an MBR's partitions start at boot\n"
    "                      sectors naming it (a 4096-byte disk behind a USB\n"
    "                      bridge), else the bytes per sector of a boot sector at\n"
    "                      sector 0, else the size (512, 2048, 4096) whose sector\n"
    "                      256 holds a UDF anchor, else 512; a container's\n"
    "                      recorded size, unless only another size finds a GPT\n"
    "                      header (with a warning)\n"
    "                        fatprobe --sector-size 2048 udf.iso\n"
    "  --format raw        read IMAGE as a raw disk whatever it holds, not as a\n"
    "                      container or a split raw image (default: told by\n"
    "                      content, --format auto)\n"
    "                        fatprobe --format raw disk.vhd\n"
    "  --threads N         scan with N threads (default: one per core; two for a\n"
    "                      block device, which more threads only slow down; at\n"
    "                      most 4 for a container image, whose library reads one\n"
    "                      piece at a time, and at most 32); FATPROBE_THREADS in\n"
    "                      the environment sets the default, checked as N is\n"
    "                        fatprobe --scan --threads 4 disk.img\n"
    "  --progress          with --scan: the progress line also where standard\n"
    "                      error is no terminal, one line per percent, for logs\n"
    "                        fatprobe --scan --progress disk.img 2> scan.log\n"
    "  --check-dates       accept a volume label only where the directory entries\n"
    "                      before it carry valid dates\n"
    "                        fatprobe --check-dates disk.img\n"
    "  --check-times       the same for the times of directory entries\n"
    "                        fatprobe --check-dates --check-times disk.img\n"
    "  --all               show the copies of volumes in the table and the export\n"
    "                        fatprobe --scan --all disk.img\n"
    "  --layout            after the table, every region of the disk from sector 0\n"
    "                      to its end, in order: the MBR and each EBR, the GPT\n"
    "                      headers and entry arrays and their backups, each\n"
    "                      partition (type, boot flag, name, UUID, attributes)\n"
    "                      and the unallocated gaps, each with the volumes a\n"
    "                      --scan found in it; with --json, a \"layout\" list\n"
    "                        fatprobe --layout --scan disk.img\n"
    "  --details           after the table, each FAT volume's boot-sector fields\n"
    "                      (OEM name, media byte, geometry, hidden sectors), its\n"
    "                      FSInfo and backup boot sector, the dirty and error bits\n"
    "                      of its FAT, the sector ranges of its reserved area, FATs,\n"
    "                      root directory and data area, and both of its labels;\n"
    "                      for a BitLocker volume, its version (Vista, 7 and\n"
    "                      later, To Go) and FVE metadata offsets (its identifier,\n"
    "                      encryption method, creation time and key protectors\n"
    "                      need libbde, which this build does not have); with\n"
    "                      --json, \"details\" in each volume\n"
    "                        fatprobe --details disk.img\n"
    "  --codepage N        decode FAT labels in code page N (default 437)\n"
    "                        fatprobe --codepage 850 disk.img\n"
    "  --json              print one JSON document per image, each on one line\n"
    "                      (JSON Lines), instead of the table; values nothing\n"
    "                      gave are null; share/fatprobe/fatprobe.schema.json is\n"
    "                      its JSON Schema\n"
    "                        fatprobe --json disk.img | python3 -m json.tool\n"
    "                        fatprobe --json a.img b.img > volumes.jsonl\n"
    "  --export            print KEY=value lines as blkid does, one block per\n"
    "                      volume, blocks separated by an empty line, values\n"
    "                      quoted for the shell; blkid's keys where they apply\n"
    "                      (LABEL_FATBOOT, PTTYPE, PTUUID, PART_ENTRY_SCHEME,\n"
    "                      PART_ENTRY_TYPE, PART_ENTRY_UUID, ...)\n"
    "                        fatprobe --export disk.img\n"
    "  --sfdisk            with --scan: print an sfdisk script that makes each\n"
    "                      volume found outside the table a partition again,\n"
    "                      keeping the table's partitions and leaving out copies\n"
    "                      and overlapping hits (comments say which and why);\n"
    "                      fatprobe writes nothing; its steps write only a copy,\n"
    "                      and no volume found but the boot sectors they mend\n"
    "                        fatprobe --scan --sfdisk disk.img > table.sfdisk\n"
    "  --ignore-table      with --sfdisk: plan as if the disk had no table, for old\n"
    "                      volumes inside a partition made over them\n"
    "                        fatprobe --scan --sfdisk --ignore-table disk.img\n"
    "  --sfdisk-label L    with --sfdisk: the label of the plan, dos or gpt; what a\n"
    "                      dos label cannot hold is left out with a note\n"
    "                        fatprobe --scan --sfdisk --sfdisk-label gpt disk.img\n"
    "  --svg FILE          also draw the disk as an SVG picture in FILE (\"-\":\n"
    "                      standard output, in place of the table): partitions,\n"
    "                      table structures and volumes in the colour of their\n"
    "                      type, copies and warnings marked, at a scale that is\n"
    "                      not linear; FILE is replaced whole, never the image;\n"
    "                      one image per run\n"
    "                        fatprobe --scan --svg disk.svg disk.img\n"
    "  --hash LIST         digest the media's bytes (the disk as its container\n"
    "                      presents it: for EWF the media, not the .E01 files)\n"
    "                      with md5, sha1 and/or sha256, comma-separated, in the\n"
    "                      scan's own reads when there is a scan; an EWF image's\n"
    "                      recorded MD5 and SHA-1 are compared with them\n"
    "                        fatprobe --hash md5,sha256 disk.E01\n"
    "  --hash-volumes      with --hash: digest each volume's bytes as well\n"
    "                        fatprobe --scan --hash sha1 --hash-volumes disk.img\n"
    "  --demo              analyse a built-in demo disk that fatprobe builds in\n"
    "                      memory, in place of an image\n"
    "                        fatprobe --demo --scan\n"
    "  -h, --help          show this help\n"
    "  --version           print fatprobe's version, then its optional parts:\n"
    "                      +NAME built with it, -NAME without\n"
    "\n"
    "The table gives each volume's start sector, size, type, label, serial number\n"
    "(XXXX-XXXX), cluster size in bytes, first data sector and where it was found.\n"
    "The first data sector is counted from the volume's start in the volume's own\n"
    "sectors; where they differ in size from the device's, their size follows.\n"
    "Sizes are in binary units (1 KiB = 1024 bytes). The JSON document also holds\n"
    "the copies, marked, and each label's bytes as hexadecimal digits. Numbers may\n"
    "be given in decimal or as 0x followed by hexadecimal digits. Where the module\n"
    "knows no volume, in a partition or on a whole disk, libblkid names what lies\n"
    "there, if the build has it: the table marks its type with *, the JSON document\n"
    "gives \"identifiedBy\": \"libblkid\", the export IDENTIFIED_BY=libblkid.\n"
    "Where a partition's size differs from its volume's, the SIZE column gives the\n"
    "partition's beside it, \"4.0 MiB (partition 32.0 MiB)\".\n"
    "\n"
    "Exit status:\n"
    "  0  at least one volume was found\n"
    "  1  an error: a usage error, the image cannot be opened or read, the module\n"
    "     cannot be loaded, it gave no answer and nothing was found, or the output\n"
    "     cannot be written\n"
    "  2  the image was read but no volume was found\n"
    "  3  --hash computed a digest that differs from the one the image records\n"
    "\n"
    "With several images: 3 when any digest differs, else 0 when a volume was found\n"
    "on any of them, else 1 when any of them failed, else 2. What libblkid names is\n"
    "not a volume found. A digest --hash could not compute (a read failed) fails\n"
    "the image with 1, volumes found or not.\n";

struct Options {
  std::vector<std::string> images;
  std::optional<std::uint64_t> start;
  bool scan = false;
  std::uint64_t scanFirst = 0;
  std::uint64_t scanLast = UINT64_MAX;
  bool scanLastGiven = false;  // the range named its last sector
  std::uint32_t sectorSize = 0;
  FormatChoice format = FormatChoice::kByContent;
  unsigned threads = 0;
  bool checkDates = false;
  bool checkTimes = false;
  bool json = false;
  bool exportKeys = false;
  bool sfdisk = false;
  std::string svg;  // the picture's file, empty for none
  bool ignoreTable = false;
  TableKind sfdiskLabel = TableKind::kNone;
  bool all = false;
  bool progress = false;
  bool layout = false;
  bool details = false;
  unsigned codepage = kDefaultCodepage;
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

struct UsageError {
  std::string message;
};

bool ParseNumber(const std::string& text, std::uint64_t& value) {
  if (text.empty()) return false;
  std::size_t i = 0;
  int base = 10;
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
    if (v > (UINT64_MAX - static_cast<unsigned>(digit)) / base) return false;
    v = v * base + static_cast<unsigned>(digit);
  }
  value = v;
  return true;
}

std::uint64_t NumberOption(const std::string& option, const std::string& text) {
  std::uint64_t value = 0;
  if (!ParseNumber(text, value))
    throw UsageError{"option " + option + " needs a number, not '" + text + "'"};
  return value;
}

// "FIRST-LAST" or "FIRST-" (to the end of the device).
bool ParseRange(const std::string& text, std::uint64_t& first, std::uint64_t& last) {
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos || dash == 0) return false;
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
  std::uint64_t threads = 0;
  if (!ParseNumber(text, threads))
    throw UsageError{(what.rfind("--", 0) == 0 ? "option " : "") + what +
                     " needs a number, not '" + text + "'"};
  if (threads == 0 || threads > 1024)
    throw UsageError{what + " must be from 1 to 1024, not " + std::to_string(threads)};
  return static_cast<unsigned>(threads);
}

bool RangeNamesItsEnd(const std::string& text) { return text.back() != '-'; }

// `args` are the arguments after the program's name, in UTF-8.
Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  bool optionsEnded = false;
  const std::size_t argc = args.size();
  for (std::size_t i = 0; i < argc; ++i) {
    std::string arg = args[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      o.images.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::optional<std::string> inlineValue;
    if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= argc) throw UsageError{"option " + arg + " needs a value"};
      return args[++i];
    };
    const auto noValue = [&] {
      if (inlineValue) throw UsageError{"option " + arg + " takes no value"};
    };
    if (arg == "-h" || arg == "--help") {
      noValue();
      o.help = true;
    } else if (arg == "--version") {
      noValue();
      o.version = true;
    } else if (arg == "--json") {
      noValue();
      o.json = true;
    } else if (arg == "--export") {
      noValue();
      o.exportKeys = true;
    } else if (arg == "--sfdisk") {
      noValue();
      o.sfdisk = true;
    } else if (arg == "--svg") {
      o.svg = value();
      if (o.svg.empty()) throw UsageError{"--svg needs a file name"};
    } else if (arg == "--ignore-table") {
      noValue();
      o.ignoreTable = true;
    } else if (arg == "--sfdisk-label") {
      const std::string label = value();
      if (label != "dos" && label != "gpt")
        throw UsageError{"--sfdisk-label must be dos or gpt, not '" + label + "'"};
      o.sfdiskLabel = label == "dos" ? TableKind::kMbr : TableKind::kGpt;
    } else if (arg == "--demo") {
      noValue();
      o.demo = true;
    } else if (arg == "--layout") {
      noValue();
      o.layout = true;
    } else if (arg == "--details") {
      noValue();
      o.details = true;
    } else if (arg == "--all") {
      noValue();
      o.all = true;
    } else if (arg == "--progress") {
      noValue();
      o.progress = true;
    } else if (arg == "--codepage") {
      const std::uint64_t page = NumberOption(arg, value());
      if (page == 0 || page > 65535)
        throw UsageError{"--codepage must be from 1 to 65535, not " + std::to_string(page)};
      o.codepage = static_cast<unsigned>(page);
    } else if (arg == "--hash") {
      o.hashes.clear();
      const std::string list = value();
      std::size_t at = 0;
      while (true) {
        const std::size_t comma = list.find(',', at);
        const std::string name = list.substr(at, comma == std::string::npos ? comma : comma - at);
        const std::optional<DigestKind> kind = DigestByName(name);
        if (!kind)
          throw UsageError{"--hash takes md5, sha1 and sha256, comma-separated, not '" + name +
                           "'"};
        if (std::find(o.hashes.begin(), o.hashes.end(), *kind) == o.hashes.end())
          o.hashes.push_back(*kind);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (arg == "--hash-volumes") {
      noValue();
      o.hashVolumes = true;
    } else if (arg == "--check-dates") {
      noValue();
      o.checkDates = true;
    } else if (arg == "--check-times") {
      noValue();
      o.checkTimes = true;
    } else if (arg == "--start") {
      o.start = NumberOption(arg, value());
    } else if (arg == "--sector-size") {
      const std::uint64_t size = NumberOption(arg, value());
      if (!IsSoundSectorSize(size))
        throw UsageError{"--sector-size must be a power of two from 512 to 65536, not " +
                         std::to_string(size)};
      o.sectorSize = static_cast<std::uint32_t>(size);
    } else if (arg == "--format") {
      const std::string format = value();
      if (format != "raw" && format != "auto")
        throw UsageError{"--format must be raw or auto, not '" + format + "'"};
      o.format = format == "raw" ? FormatChoice::kRaw : FormatChoice::kByContent;
    } else if (arg == "--threads") {
      o.threads = ThreadCount(arg, value());
    } else if (arg == "--scan") {
      o.scan = true;
      // The range is optional: taken when given with '=' or when the next
      // argument looks like one.
      std::uint64_t first = 0, last = 0;
      if (inlineValue) {
        if (!ParseRange(*inlineValue, first, last))
          throw UsageError{"--scan needs a range FIRST-LAST, not '" + *inlineValue + "'"};
        o.scanLastGiven = RangeNamesItsEnd(*inlineValue);
      } else if (i + 1 < argc && ParseRange(args[i + 1], first, last)) {
        o.scanLastGiven = RangeNamesItsEnd(args[++i]);
      } else {
        continue;
      }
      if (first > last)
        throw UsageError{"--scan range " + std::to_string(first) + "-" + std::to_string(last) +
                         " ends before it starts"};
      o.scanFirst = first;
      o.scanLast = last;
    } else {
      throw UsageError{"unknown option '" + arg + "'"};
    }
  }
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
  explicit ProgressBar(ProgressStyle style) : style_(style) {}
  ~ProgressBar() {
    if (drawn_) Draw("");
  }
  void Show(const ScanProgress& progress) {
    constexpr int kWidth = 30;
    const std::uint64_t done = progress.done, total = progress.total;
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent == lastPercent_ && progress.activity == lastActivity_) return;
    lastPercent_ = percent;
    lastActivity_ = progress.activity;
    const int filled = percent * kWidth / 100;
    char text[160];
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
    std::string out = "\r";
    if (style_ == ProgressStyle::kEscapes) {
      out += "\033[K" + line;
    } else {
      out += line;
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
    bar_.reset();
    terminal_.reset();
  }
  void Show(const ScanProgress& progress) {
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
  if (std::fflush(stdout) != 0 && stdoutError == 0) stdoutError = errno;
}

// A line on the standard error. Paths, library messages and what an image
// holds are escaped here, where they are written.
void Say(const std::string& message) {
  WriteText(stderr, "fatprobe: " + EscapeText(message) + "\n");
}

int Fail(const std::string& message) {
  Say(message);
  return kExitFailed;
}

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
  if (options.demo) return AnalyseGuarded(options, std::nullopt, "", printed);
  // A code page this system cannot convert fails every image alike: said once.
  std::string decoderError;
  if (!LabelDecoder::Open(options.codepage, decoderError)) return Fail(decoderError);
  bool found = false, failed = false, mismatched = false;
  for (const std::string& image : options.images) {
    const int status =
        AnalyseGuarded(options, image, printed && !options.json ? "\n" : "", printed);
    found = found || status == kExitFound;
    failed = failed || status == kExitFailed;
    mismatched = mismatched || status == kExitHashMismatch;
    if (std::ferror(stdout)) break;  // the rest could not be written either
  }
  if (mismatched) return kExitHashMismatch;
  if (found) return kExitFound;
  return failed ? kExitFailed : kExitNothingFound;
}

// `status`, unless what was written to stdout did not all arrive (a full
// disk, a device that refuses it): a truncated document or script must not
// pass for a whole one, so that fails the run with one line on stderr.
int Finish(int status) {
  FlushStdout();
  if (!std::ferror(stdout)) return status;
  return Fail(std::string("cannot write to standard output") +
              (stdoutError != 0 ? std::string(": ") + std::strerror(stdoutError) : std::string()));
}

int Main(const std::vector<std::string>& args) {
  Options options;
  try {
    options = ParseOptions(args);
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
    WriteText(stdout, kHelp);
    WriteText(stdout, ImageFormatsHelp());
    WriteText(stdout, DigestsAvailable()
                          ? std::string("This build computes --hash digests through ") +
                                DigestLibrary() + ".\n"
                          : std::string("This build has no digest library: --hash is refused.\n"));
    WriteText(stdout, CanNameNeighbours()
                          ? "This build names what the module does not know through libblkid,\n"
                            "in containers and split raw images from the first and last MiB of\n"
                            "each region.\n"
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
  for (int i = 1; i < argc; ++i) args.push_back(Utf8FromWide(argv[i]));
  return Main(args);
}
#else
int main(int argc, char** argv) { return Main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
