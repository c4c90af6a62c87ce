// fatprobe: finds the FAT12, FAT16, FAT32, BitLocker and UDF volumes of a
// disk image or block device with the analyser module, the way any host of
// the module does: it loads KvFATFileSystemAnalyser.dll from its own folder
// and asks it about each partition start, or about every sector with --scan.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "AnalyserHost.h"
#include "Codepage.h"
#include "Console.h"
#include "DemoDisk.h"
#include "Device.h"
#include "Extent.h"
#include "KvFatAnalyserVersion.h"
#include "Neighbours.h"
#include "PartitionTable.h"
#include "Report.h"
#include "RestoreProposal.h"
#include "ScanMerge.h"
#include "VolumeCopies.h"
#include "VolumeScan.h"
#include "formats/DiskImage.h"

namespace {

using namespace fatprobe;

constexpr int kExitFound = 0;
constexpr int kExitFailed = 1;
constexpr int kExitNothingFound = 2;

const char kHelp[] =
    "Usage: fatprobe [OPTIONS] [IMAGE...]\n"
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
    "Without IMAGE, fatprobe analyses a built-in demo disk that it builds in memory.\n"
    "\n"
    "Options:\n"
    "  --start N           analyse only the volume that starts at sector N\n"
    "                        fatprobe --start 2048 disk.img\n"
    "  --scan [FIRST-LAST] look for volumes at every sector from FIRST to LAST\n"
    "                      (default: the whole device), also outside every\n"
    "                      partition; a hit inside a volume already found that\n"
    "                      is a copy of it (a FAT32 backup boot sector, another\n"
    "                      copy of its boot sector, a UDF descriptor) is shown\n"
    "                      as a copy, in the table only with --all\n"
    "                        fatprobe --scan disk.img\n"
    "                        fatprobe --scan 0-2097151 disk.img\n"
    "                      (an argument right after --scan that looks like a\n"
    "                      range is the range: name an image 10-20 as ./10-20)\n"
    "  --sector-size N     sectors of N bytes (a power of two from 512 to 65536)\n"
    "                      instead of the device's own; for an image file, the\n"
    "                      size whose second sector holds a GPT header, else the\n"
    "                      bytes per sector of a boot sector at sector 0, else 512\n"
    "                        fatprobe --sector-size 2048 udf.iso\n"
    "  --threads N         scan with N threads (default: one per core; two for a\n"
    "                      block device, which more threads only slow down); at\n"
    "                      most 4 for a container image, whose library reads one\n"
    "                      piece at a time, and at most 32\n"
    "                        fatprobe --scan --threads 4 disk.img\n"
    "  --check-dates       accept a volume label only where the directory entries\n"
    "                      before it carry valid dates\n"
    "                        fatprobe --check-dates disk.img\n"
    "  --check-times       the same for the times of directory entries\n"
    "                        fatprobe --check-dates --check-times disk.img\n"
    "  --all               show the copies of volumes in the table and the export\n"
    "                        fatprobe --scan --all disk.img\n"
    "  --codepage N        decode FAT labels in code page N (default 437)\n"
    "                        fatprobe --codepage 850 disk.img\n"
    "  --json              print one JSON document per image, each on one line\n"
    "                      (JSON Lines), instead of the table\n"
    "                        fatprobe --json disk.img | python3 -m json.tool\n"
    "                        fatprobe --json a.img b.img > volumes.jsonl\n"
    "  --export            print KEY=value lines as blkid does, one block per\n"
    "                      volume, blocks separated by an empty line, values\n"
    "                      quoted for the shell\n"
    "                        fatprobe --export disk.img\n"
    "  --sfdisk            with --scan: print an sfdisk script that makes each\n"
    "                      volume found outside the table a partition again,\n"
    "                      keeping the table's partitions and leaving out copies\n"
    "                      and overlapping hits (comments say which and why);\n"
    "                      fatprobe writes nothing: apply it to a copy of the\n"
    "                      disk with sfdisk copy.img < table.sfdisk\n"
    "                        fatprobe --scan --sfdisk disk.img > table.sfdisk\n"
    "  -h, --help          show this help\n"
    "  --version           print fatprobe's version\n"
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
    "\n"
    "Exit status:\n"
    "  0  at least one volume was found\n"
    "  1  an error: a usage error, the image cannot be opened or read, the module\n"
    "     cannot be loaded, or it gave no answer and nothing was found\n"
    "  2  the image was read but no volume was found\n"
    "\n"
    "With several images: 0 when a volume was found on any of them, else 1 when any\n"
    "of them failed, else 2. What libblkid names is not a volume found.\n";

struct Options {
  std::vector<std::string> images;
  std::optional<std::uint64_t> start;
  bool scan = false;
  std::uint64_t scanFirst = 0;
  std::uint64_t scanLast = UINT64_MAX;
  bool scanLastGiven = false;  // the range named its last sector
  std::uint32_t sectorSize = 0;
  unsigned threads = 0;
  bool checkDates = false;
  bool checkTimes = false;
  bool json = false;
  bool exportKeys = false;
  bool sfdisk = false;
  bool all = false;
  unsigned codepage = kDefaultCodepage;
  bool help = false;
  bool version = false;
};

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
    } else if (arg == "--all") {
      noValue();
      o.all = true;
    } else if (arg == "--codepage") {
      const std::uint64_t page = NumberOption(arg, value());
      if (page == 0 || page > 65535)
        throw UsageError{"--codepage must be from 1 to 65535, not " + std::to_string(page)};
      o.codepage = static_cast<unsigned>(page);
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
      if (size < 512 || size > 65536 || (size & (size - 1)) != 0)
        throw UsageError{"--sector-size must be a power of two from 512 to 65536, not " +
                         std::to_string(size)};
      o.sectorSize = static_cast<std::uint32_t>(size);
    } else if (arg == "--threads") {
      const std::uint64_t threads = NumberOption(arg, value());
      if (threads == 0 || threads > 1024)
        throw UsageError{"--threads must be from 1 to 1024, not " + std::to_string(threads)};
      o.threads = static_cast<unsigned>(threads);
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
  if (o.start && o.scan) throw UsageError{"--start and --scan cannot be used together"};
  if (o.json && o.exportKeys) throw UsageError{"--json and --export cannot be used together"};
  if (o.sfdisk && !o.scan) throw UsageError{"--sfdisk needs --scan"};
  if (o.sfdisk && (o.json || o.exportKeys))
    throw UsageError{"--sfdisk cannot be used with --json or --export"};
  // A table proposal is for one disk: scripts for several would run together.
  if (o.sfdisk && o.images.size() > 1) throw UsageError{"--sfdisk takes one image"};
  return o;
}

// The progress of a scan on one line of the terminal, redrawn in place:
// with an escape sequence that erases the old line where the terminal
// takes one, else with spaces over it.
class ProgressBar {
 public:
  ProgressBar(std::uint64_t sectorSize, ProgressStyle style)
      : sectorSize_(sectorSize), style_(style) {}
  ~ProgressBar() {
    if (drawn_) Draw("");
  }
  void Show(std::uint64_t done, std::uint64_t total) {
    constexpr int kWidth = 30;
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    const int filled = percent * kWidth / 100;
    char text[160];
    std::snprintf(text, sizeof text, "scanning [%s%s] %3d%%  %s of %s",
                  std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                  percent, HumanSize(done * sectorSize_).c_str(),
                  HumanSize(total * sectorSize_).c_str());
    Draw(text);
    drawn_ = true;
  }

 private:
  void Draw(const std::string& line) {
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

  std::uint64_t sectorSize_;
  ProgressStyle style_;
  int lastPercent_ = -1;
  std::size_t shownLength_ = 0;
  bool drawn_ = false;
};

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

int Fail(const std::string& message) {
  WriteText(stderr, "fatprobe: " + message + "\n");
  return kExitFailed;
}

// Warns about each FAT volume whose sectors are larger than the device's
// and whose first data sector, as the module gave it, is not the boot
// sector's: the module then measured the volume in the device's sectors,
// and what it read from the root directory (the label) cannot be trusted.
// Where it found no label, the boot sector's copy of the label is shown.
void CheckSectorUnits(RunReport& report) {
  for (VolumeRow& row : report.rows) {
    VolumeFacts& f = row.facts;
    if (!f.Found() || row.copyOf || f.bytesPerSector <= f.deviceSectorSize ||
        f.moduleFirstDataSector == f.firstDataSector)
      continue;
    std::string warning =
        "the volume at sector " + std::to_string(f.start) + " has " +
        std::to_string(f.bytesPerSector) + "-byte sectors, larger than the device's " +
        std::to_string(f.deviceSectorSize) + ": the module measured it in the device's sectors " +
        "(first data sector " + std::to_string(f.moduleFirstDataSector) + "; the boot sector gives " +
        std::to_string(f.firstDataSector) + ")";
    if (f.label.empty() && !f.bootSectorLabel.empty()) {
      f.label = f.bootSectorLabel;
      row.labelFromBootSector = true;
      warning += "; the label shown is the boot sector's copy, not the root directory's";
    } else {
      warning += ", so its label may be missing or wrong";
    }
    report.warnings.push_back(std::move(warning));
  }
}

// A warning on each volume whose size, as its own boot sector or
// descriptors give it, reaches past the end of the device. A volume's own
// copies lie inside it and carry its size, so they say nothing of the end.
void NoteVolumesBeyondTheEnd(RunReport& report) {
  for (VolumeRow& row : report.rows) {
    const VolumeFacts& f = row.facts;
    if (!f.Found() || row.copyOf || row.backupOf) continue;
    std::string warning =
        BeyondTheEnd(std::string(VolumeTypeName(f.type)) + " volume at sector " +
                         std::to_string(f.start),
                     f.start, report.sectorSize, f.totalSectors, f.bytesPerSector, report.sizeBytes);
    if (!warning.empty()) row.warnings.push_back(std::move(warning));
  }
}

// Names, through libblkid, what lies in each partition (or on the whole
// disk) where the module found nothing. Only a raw image or block device
// can be handed to libblkid: it reads the file itself.
void NameNeighbours(RunReport& report, const std::string& path) {
  for (VolumeRow& row : report.rows) {
    if (!row.facts.created || row.facts.type != VolumeType::VT_UNKNOWN) continue;
    std::uint64_t sectors = 0;
    if (row.origin == Origin::kPartition) sectors = row.partition->sectors;
    else if (row.origin == Origin::kDisk) sectors = report.sizeBytes / report.sectorSize;
    else continue;
    // The start comes from the table: compared in sectors, so that no
    // product wraps.
    const std::uint64_t reach = report.sizeBytes / report.sectorSize +
                                (report.sizeBytes % report.sectorSize != 0 ? 1 : 0);
    if (row.facts.start >= reach) continue;
    const std::uint64_t offset = row.facts.start * report.sectorSize;
    // A partition that reaches past the end is probed as far as the device goes.
    const std::uint64_t size = std::min(sectors, (report.sizeBytes - offset) / report.sectorSize) *
                               report.sectorSize;
    Neighbour neighbour;
    if (NameNeighbour(path, offset, size, neighbour)) row.neighbour = std::move(neighbour);
  }
}

// Analyses one image (or the demo disk, for an empty `image`) and prints
// its report, after `separator`; returns its exit status. `printed` is set
// once a report is printed (an image that cannot be read has none, nor
// does an export with nothing to export).
int AnalyseImage(const Options& options, const std::optional<std::string>& image,
                 const char* separator, bool& printed) {
  RunReport report;
  std::string decoderError;
  const std::optional<LabelDecoder> decoder = LabelDecoder::Open(options.codepage, decoderError);
  if (!decoder) return Fail(decoderError);
  report.codepage = options.codepage;
  report.showCopies = options.all;
  std::unique_ptr<HostDevice> device;
  bool rawImage = false;
  if (image) {
    const std::string& path = *image;
    OpenResult opened = OpenDiskImage(path, options.sectorSize);
    if (!opened.device) return Fail("cannot open " + Quoted(path) + ": " + opened.reason);
    if (!opened.note.empty())
      WriteText(stderr, "fatprobe: " + path + ": " + opened.note + "\n");
    device = std::move(opened.device);
    rawImage = opened.format.empty();
    report.image = path;
    report.blockDevice = opened.blockDevice;
    if (options.sectorSize != 0) {
      report.sectorSizeSource = SectorSizeSource::kOption;
    } else if (opened.sectorSizeRecorded) {
      report.sectorSizeSource = SectorSizeSource::kContainer;
    } else if (!opened.blockDevice) {
      const SectorSizeChoice found = FindImageSectorSize(*device);
      device->SetSectorSize(found.bytes);
      report.sectorSizeSource = found.source;
    }
  } else {
    device = BuildDemoDisk();
    report.demo = true;
    if (options.sectorSize != 0 && options.sectorSize != device->SectorSize())
      return Fail("the built-in demo disk has 512-byte sectors; --sector-size " +
                  std::to_string(options.sectorSize) + " does not apply to it");
    WriteText(stderr, "fatprobe: no image given; analysing the built-in demo disk\n");
  }
  const std::string name = report.demo ? "the demo disk" : Quoted(report.image);
  report.sizeBytes = device->SizeBytes();
  report.sectorSize = device->SectorSize();
  if (device->SectorCount() == 0)
    return Fail("cannot read " + name + ": it is smaller than one " +
                std::to_string(report.sectorSize) + "-byte sector");
  std::vector<std::uint8_t> first(report.sectorSize);
  if (!device->ReadDeviceSectors(0, 1, first.data())) {
    const std::string reason = device->LastError();
    return Fail("cannot read " + name + ": " + (reason.empty() ? "read failed" : reason));
  }

  AnalyserHost host;
  std::string error;
  if (!host.Load(error)) return Fail(error);
  host.SetChecks(options.checkDates, options.checkTimes);

  const std::uint64_t lastSector = device->SectorCount() - 1;
  if (options.start && *options.start > lastSector)
    return Fail("--start " + std::to_string(*options.start) + " is beyond the end of " + name +
                ", whose last sector is " + std::to_string(lastSector));
  if (options.scan && options.scanFirst > lastSector)
    return Fail("--scan range starts at sector " + std::to_string(options.scanFirst) +
                ", beyond the end of " + name + ", whose last sector is " +
                std::to_string(lastSector));

  const VolumeFacts atZero = host.Analyse(*device, 0);
  report.layout = ReadPartitionLayout(*device, atZero.Found());
  if (options.start) {
    VolumeRow row;
    row.facts = host.Analyse(*device, *options.start);
    row.origin = Origin::kStart;
    report.rows.push_back(std::move(row));
  } else if (report.layout.kind == TableKind::kNone) {
    VolumeRow row;
    row.facts = atZero;
    row.origin = Origin::kDisk;
    report.rows.push_back(std::move(row));
  } else {
    for (const Partition& p : report.layout.partitions) {
      VolumeRow row;
      row.facts = host.Analyse(*device, p.start);
      row.origin = Origin::kPartition;
      row.partition = p;
      report.rows.push_back(std::move(row));
    }
  }
  report.warnings = report.layout.warnings;

  if (options.scan) {
    ScanSettings settings;
    settings.first = options.scanFirst;
    settings.last = std::min(options.scanLast, lastSector);
    if (options.scanLastGiven && options.scanLast > lastSector)
      report.warnings.push_back("the scan range ends at sector " +
                                std::to_string(options.scanLast) + ", past the last sector, " +
                                std::to_string(lastSector) + "; the scan stops there");
    settings.threads = options.threads;
    std::optional<ProgressTerminal> terminal;
    std::optional<ProgressBar> bar;
    terminal.emplace();
    if (terminal->style() != ProgressStyle::kNone) {
      bar.emplace(report.sectorSize, terminal->style());
      settings.progress = [&bar](std::uint64_t done, std::uint64_t total) { bar->Show(done, total); };
    }
    report.scanned = true;
    report.scanFirst = settings.first;
    report.scanLast = settings.last;
    const auto began = std::chrono::steady_clock::now();
    ScanOutcome outcome = ScanForVolumes(*device, host, settings);
    report.scanSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    bar.reset();
    terminal.reset();
    report.sectorsScanned = outcome.sectorsScanned;
    report.candidates = outcome.candidates;
    for (std::string& w : outcome.warnings) report.warnings.push_back(std::move(w));
    MergeScanHits(report.rows, std::move(outcome.found));
    MarkCopies(report.rows, device->SectorCount());
  }
  CheckSectorUnits(report);
  for (VolumeRow& row : report.rows) {
    if (row.facts.Found() &&
        (row.facts.type == VolumeType::VT_FAT12 || row.facts.type == VolumeType::VT_FAT16 ||
         row.facts.type == VolumeType::VT_FAT32))
      row.label = decoder->Decode(row.facts.label);
    else
      row.label = row.facts.label;
    if (!row.facts.created)
      report.warnings.push_back("no answer for sector " + std::to_string(row.facts.start) + ": " +
                                row.facts.error);
  }

  NoteVolumesBeyondTheEnd(report);
  if (rawImage && CanNameNeighbours()) NameNeighbours(report, report.image);
  const char* shownName = report.demo ? "demo disk" : report.image.c_str();
  for (const std::string& w : report.warnings)
    WriteText(stderr, "fatprobe: " + std::string(shownName) + ": warning: " + w + "\n");
  // The table shows the warnings of partitions and volumes beneath it; with
  // --json they are in the document, and said on stderr as well.
  if (options.json) {
    for (const Partition& p : report.layout.partitions)
      for (const std::string& w : p.warnings)
        WriteText(stderr, "fatprobe: " + std::string(shownName) + ": warning: " + w + "\n");
    for (const VolumeRow& row : report.rows)
      for (const std::string& w : row.warnings)
        WriteText(stderr, "fatprobe: " + std::string(shownName) + ": warning: " + w + "\n");
  }
  if (options.sfdisk) {
    WriteText(stdout, separator);
    WriteText(stdout, SfdiskScript(PlanRestore(report.layout, report.rows, device->SectorCount(),
                                               report.sectorSize),
                                   shownName));
    printed = true;
  } else if (options.json) {
    PrintJson(stdout, report);
    printed = true;
  } else if (options.exportKeys) {
    // An image with nothing to export prints nothing, not even the separator.
    printed = PrintExport(stdout, report, separator) || printed;
  } else {
    WriteText(stdout, separator);
    PrintTable(stdout, report);
    printed = true;
  }
  std::fflush(stdout);
  if (FoundVolume(report)) return kExitFound;
  return ModuleFailed(report) ? kExitFailed : kExitNothingFound;
}

int AnalyseGuarded(const Options& options, const std::optional<std::string>& image,
                   const char* separator, bool& printed) {
  try {
    return AnalyseImage(options, image, separator, printed);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// Each image in turn, whatever became of the ones before it. The table
// gives one block per image, separated by an empty line; --json one
// document per line. Any volume found anywhere: 0; else any image that
// failed: 1; else (all read, nothing found) 2.
int Run(const Options& options) {
  bool printed = false;
  if (options.images.empty()) return AnalyseGuarded(options, std::nullopt, "", printed);
  // A code page this system cannot convert fails every image alike: said once.
  std::string decoderError;
  if (!LabelDecoder::Open(options.codepage, decoderError)) return Fail(decoderError);
  bool found = false, failed = false;
  for (const std::string& image : options.images) {
    const int status =
        AnalyseGuarded(options, image, printed && !options.json ? "\n" : "", printed);
    found = found || status == kExitFound;
    failed = failed || status == kExitFailed;
  }
  if (found) return kExitFound;
  return failed ? kExitFailed : kExitNothingFound;
}

int Main(const std::vector<std::string>& args) {
  Options options;
  try {
    options = ParseOptions(args);
  } catch (const UsageError& e) {
    WriteText(stderr, "fatprobe: " + e.message + " (see fatprobe --help)\n");
    return kExitFailed;
  }
  if (options.help) {
    WriteText(stdout, kHelp);
    WriteText(stdout, ImageFormatsHelp());
    WriteText(stdout, CanNameNeighbours()
                          ? "This build names what the module does not know through libblkid.\n"
                          : "This build has no libblkid: what the module does not know stays "
                            "unknown.\n");
    return EXIT_SUCCESS;
  }
  if (options.version) {
    WriteText(stdout, "fatprobe " KV_FAT_ANALYSER_VERSION "\n");
    return EXIT_SUCCESS;
  }
  return Run(options);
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
