#include "Probe.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "AnalyserHost.h"
#include "BackupBootSectors.h"
#include "BitLockerDetails.h"
#include "DiskHashes.h"
#include "DemoDisk.h"
#include "FatDetails.h"
#include "Inconsistencies.h"
#include "Neighbours.h"
#include "PartitionTable.h"
#include "SectorSize.h"
#include "ScanMerge.h"
#include "UdfPlacement.h"
#include "ScanNeighbours.h"
#include "VolumeCopies.h"
#include "VolumeNotes.h"
#include "VolumeScan.h"
#include "formats/DiskImage.h"

namespace fatprobe {

namespace {

// The disk of one run: the device read.
struct OpenDisk {
  std::unique_ptr<HostDevice> owned;
  HostDevice* device = nullptr;
};

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// The run stops on `text`, a failure of the given kind.
void Fail(DiskReport& report, FailureKind kind, std::string text) {
  report.error = std::move(text);
  report.errorKind = kind;
}

// The callback gets the text before it is moved into the report; the other way round it would be
// handed a moved-from string.
void Notice(const ProbeRequest& request, DiskReport& report, std::string text) {
  if (request.notice) request.notice(text);
  report.notices.push_back(std::move(text));
}

// An image file or block device by its path; its sector size as given,
// recorded by its container, or chosen from its content.
bool OpenPath(const ProbeRequest& request, DiskReport& report, OpenDisk& disk) {
  const std::string& path = *request.path;
  OpenResult opened = OpenDiskImage(path, request.sectorSize, request.format);
  if (!opened.device) {
    Fail(report, opened.failure, "cannot open " + Quoted(path) + ": " + opened.reason);
    return false;
  }
  if (!opened.note.empty()) Notice(request, report, path + ": " + opened.note);
  disk.owned = std::move(opened.device);
  disk.device = disk.owned.get();
  report.image = path;
  report.imageFiles = std::move(opened.files);
  report.blockDevice = opened.blockDevice;
  report.format = opened.format;
  report.segments = opened.segments;
  if (request.sectorSize != 0) {
    report.sectorSizeSource = SectorSizeSource::kOption;
  } else if (opened.sectorSizeRecorded) {
    report.sectorSizeSource = SectorSizeSource::kContainer;
    const std::uint32_t recorded = disk.device->SectorSize();
    if (const std::uint32_t found = GptSizeOverRecorded(*disk.device, recorded); found != 0) {
      disk.device->SetSectorSize(found);
      report.sectorSizeSource = SectorSizeSource::kContentOverContainer;
      report.warnings.push_back(
          "the container records " + std::to_string(recorded) +
          "-byte sectors, but its disk holds a GPT header only where " + std::to_string(found) +
          "-byte sectors put it: reading " + std::to_string(found) +
          "-byte sectors (--sector-size overrides)");
    }
  } else if (!opened.blockDevice) {
    const SectorSizeChoice found = FindImageSectorSize(*disk.device);
    disk.device->SetSectorSize(found.bytes);
    report.sectorSizeSource = found.source;
  }
  return true;
}

// A device the caller holds open, read as a raw image file would be.
void TakeOpenDevice(const ProbeRequest& request, DiskReport& report, OpenDisk& disk) {
  // `owned` stays empty here, so the end of the run does not destroy the caller's device.
  disk.device = request.device;
  report.image = request.deviceName;
  if (request.sectorSize != 0) {
    // OpenPath passes the option to OpenDiskImage; a device that is already open has to be told
    // the size here.
    disk.device->SetSectorSize(request.sectorSize);
    report.sectorSizeSource = SectorSizeSource::kOption;
  } else {
    const SectorSizeChoice found = FindImageSectorSize(*disk.device);
    disk.device->SetSectorSize(found.bytes);
    report.sectorSizeSource = found.source;
  }
}

bool OpenDemo(const ProbeRequest& request, DiskReport& report, OpenDisk& disk) {
  disk.owned = BuildDemoDisk();
  disk.device = disk.owned.get();
  report.demo = true;
  if (request.sectorSize != 0 && request.sectorSize != disk.device->SectorSize()) {
    Fail(report, FailureKind::kRequest,
         "the built-in demo disk has 512-byte sectors; --sector-size " +
             std::to_string(request.sectorSize) + " does not apply to it");
    return false;
  }
  Notice(request, report, "analysing the built-in demo disk");
  return true;
}

bool OpenTheDisk(const ProbeRequest& request, DiskReport& report, OpenDisk& disk) {
  if (request.sectorSize != 0 && !IsSoundSectorSize(request.sectorSize)) {
    Fail(report, FailureKind::kRequest,
         "a sector size must be a power of two from 512 to 65536, not " +
             std::to_string(request.sectorSize));
    return false;
  }
  if (request.path) return OpenPath(request, report, disk);
  if (request.device != nullptr) {
    TakeOpenDevice(request, report, disk);
    return true;
  }
  return OpenDemo(request, report, disk);
}

std::string DiskName(const DiskReport& report) {
  return report.demo ? "the demo disk" : Quoted(report.image);
}

// The disk holds at least one sector, and its first sector reads.
bool CheckTheDisk(HostDevice& device, DiskReport& report) {
  report.sizeBytes = device.SizeBytes();
  report.sectorSize = device.SectorSize();
  report.deviceSectors = device.SectorCount();
  if (report.deviceSectors == 0) {
    Fail(report, FailureKind::kNotADisk,
         "cannot read " + DiskName(report) + ": it is smaller than one " +
             std::to_string(report.sectorSize) + "-byte sector");
    return false;
  }
  // A tail shorter than a sector is never read: an image cut short
  // (or a partial last sector of a copy) says so.
  if (const std::uint64_t tail = report.sizeBytes % report.sectorSize; tail != 0)
    report.warnings.push_back(
        "the size, " + std::to_string(report.sizeBytes) + " bytes, is not a whole number of " +
        std::to_string(report.sectorSize) + "-byte sectors: the last " + std::to_string(tail) +
        " bytes are not read (the image may be truncated)");
  std::vector<std::uint8_t> first(report.sectorSize);
  if (!device.ReadDeviceSectors(0, 1, first.data())) {
    const std::string reason = device.LastError();
    report.error = "cannot read " + DiskName(report) + ": " +
                   (reason.empty() ? "read failed" : reason);
    return false;
  }
  return true;
}

// --start and the scan's first sector lie on the disk.
bool CheckTheRange(const ProbeRequest& request, DiskReport& report) {
  const std::uint64_t lastSector = report.deviceSectors - 1;
  if (request.start && *request.start > lastSector) {
    Fail(report, FailureKind::kRequest,
         request.startName + " " + std::to_string(*request.start) + " is beyond the end of " +
             DiskName(report) + ", whose last sector is " + std::to_string(lastSector));
    return false;
  }
  if (request.scan && request.scanFirst > lastSector) {
    Fail(report, FailureKind::kRequest,
         "--scan range starts at sector " + std::to_string(request.scanFirst) +
             ", beyond the end of " + DiskName(report) + ", whose last sector is " +
             std::to_string(lastSector));
    return false;
  }
  return true;
}

// Appends at the end, which ReadTheTable relies on when it sets the partition through rows.back().
void AddRow(DiskReport& report, VolumeFacts facts, Origin origin) {
  VolumeRow row;
  row.facts = std::move(facts);
  row.origin = origin;
  report.rows.push_back(std::move(row));
}

// The partition table, and the module's answer for each partition start
// (or the sector named, or sector 0 of a disk without a table).
void ReadTheTable(const ProbeRequest& request, HostDevice& device, AnalyserHost& host,
                  DiskReport& report) {
  // Sector 0 is analysed whatever was asked for: the table reader is told whether a volume was
  // found there, and on a disk without a table the same answer becomes the row.
  const VolumeFacts atZero = host.Analyse(device, 0);
  report.layout = ReadPartitionLayout(device, atZero.Found());
  // The overlap check is given the layout's own warning list, so it has to run before that list is
  // copied into the report's below.
  NoteOverlappingPartitions(report.layout, report.layout.warnings);
  // With a start sector named, the layout is still read, but only that sector gets a row.
  if (request.start) {
    AddRow(report, host.Analyse(device, *request.start), Origin::kStart);
  } else if (report.layout.kind == TableKind::kNone) {
    AddRow(report, atZero, Origin::kDisk);
  } else {
    for (const Partition& p : report.layout.partitions) {
      AddRow(report, host.Analyse(device, p.start), Origin::kPartition);
      report.rows.back().partition = p;
    }
  }
  report.warnings.insert(report.warnings.end(), report.layout.warnings.begin(),
                         report.layout.warnings.end());
}

// Turns the request into the scanner's inclusive range. On a disk of 1000 sectors, a range ending
// at 5000 ends at 999. The warning needs scanLastGiven, because the default end of UINT64_MAX is
// cut as a matter of course.
ScanSettings ScanSettingsFor(const ProbeRequest& request, DiskReport& report) {
  const std::uint64_t lastSector = report.deviceSectors - 1;
  ScanSettings settings;
  settings.first = request.scanFirst;
  settings.last = std::min(request.scanLast, lastSector);
  if (request.scanLastGiven && request.scanLast > lastSector)
    report.warnings.push_back("the scan range ends at sector " +
                              std::to_string(request.scanLast) + ", past the last sector, " +
                              std::to_string(lastSector) + "; the scan stops there");
  settings.threads = request.threads;
  if (request.progress) {
    // `request` is held by reference and must outlive the scan. The sector size is copied, so the
    // scanning threads need not read the report for it.
    settings.progress = [&request, size = report.sectorSize](std::uint64_t done,
                                                             std::uint64_t total) {
      request.progress(ScanProgress{done, total, size});
    };
  }
  return settings;
}

// Every sector of the range, its hits merged with the rows by start and
// the copies of volumes marked.
void ScanTheDisk(const ProbeRequest& request, HostDevice& device, AnalyserHost& host,
                 DiskReport& report, DiskHashes* hashes) {
  ScanSettings settings = ScanSettingsFor(request, report);
  if (hashes) hashes->BeforeScan(settings);
  report.scanned = true;
  report.scanFirst = settings.first;
  report.scanLast = settings.last;
  const auto began = std::chrono::steady_clock::now();
  ScanOutcome outcome = ScanForVolumes(device, host, settings);
  report.scanSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  report.sectorsScanned = outcome.sectorsScanned;
  report.candidates = outcome.candidates;
  report.scanThreads = outcome.threads;
  report.scanCapReachedAt = outcome.capReachedAt;
  report.scanStoppedAt = outcome.stoppedAt;
  report.hitsNotListed = outcome.hitsNotListed;
  for (std::string& w : outcome.warnings) report.warnings.push_back(std::move(w));
  MergeScanHits(report.rows, std::move(outcome.found));
  PlaceUdfHits(report.rows, device, report.deviceSectors);
  MarkCopies(report.rows, report.deviceSectors);
  MarkSignatureCopies(report.rows);
  PlaceSignatureBackups(device, report.rows);
  PlaceBackupBootSectors(device, host, report);
}

// The fields of each FAT volume found (not its copies), and its two labels
// side by side. With the date or time checks on, the module is asked once
// more without them, so that a label they dropped is named.
void ReadDetails(const ProbeRequest& request, HostDevice& device, AnalyserHost& host,
                 const LabelDecoder& decoder, DiskReport& report) {
  const bool checked = request.checkDates || request.checkTimes;
  for (VolumeRow& row : report.rows) {
    const VolumeFacts& f = row.facts;
    if (!f.created || row.copyOf || row.neighbour) continue;
    // Done before the next test, which lets only FAT types through.
    if (f.type == VolumeType::VT_BITLOCKER) row.bitlocker = ReadBitLockerDetails(device, f.start);
    if (!IsFatType(f.type)) continue;
    // Where the row records that its boot sector was read at another sector, the fields are read
    // from there instead of the volume's start.
    std::optional<FatDetails> d =
        ReadFatDetails(device, f, row.bootSectorReadAt.value_or(f.start));
    if (!d) continue;
    const std::string boot = TrimmedLabel(d->bootLabel.value_or(""));
    // A label taken from the boot sector says nothing about the root directory, so `root` stays
    // empty and the comparison below is skipped.
    const std::string root = row.labelFromBootSector ? std::string() : TrimmedLabel(f.label);
    d->bootLabelText = decoder.Decode(boot);
    d->rootLabelText = decoder.Decode(root);
    // The trimmed labels are compared before decoding, so two that differ in bytes are noted even
    // if they decode to the same text. An empty one is shown as "none".
    if (boot != root && !row.labelFromBootSector)
      d->notes.push_back("the boot sector's label (" +
                         (boot.empty() ? std::string("none") : "'" + d->bootLabelText + "'") +
                         ") differs from the root directory's (" +
                         (root.empty() ? std::string("none") : "'" + d->rootLabelText + "'") +
                         ")");
    if (checked) {
      // The checks are a setting of the shared host. They are put back right after this one call,
      // so that later calls follow the request again.
      host.SetChecks(false, false);
      const VolumeFacts unchecked = host.Analyse(device, f.start);
      host.SetChecks(request.checkDates, request.checkTimes);
      const std::string plain = TrimmedLabel(unchecked.label);
      // With an empty `root` and 'BACKUP' from the unchecked call, the checks dropped the label
      // and a note is made. An equal label, or none, adds nothing.
      if (unchecked.created && plain != root && !plain.empty())
        d->notes.push_back("the root directory's label '" + decoder.Decode(plain) +
                           "' was dropped by the " +
                           (request.checkDates && request.checkTimes ? "date and time checks"
                            : request.checkDates                     ? "date check"
                                                                     : "time check"));
    }
    row.details = std::move(d);
  }
}

void Probe(const ProbeRequest& request, DiskReport& report) {
  report.codepage = request.codepage;
  report.showCopies = request.showCopies;
  report.showLayout = request.showLayout;
  report.showDetails = request.details;
  std::string decoderError;
  const std::optional<LabelDecoder> decoder = LabelDecoder::Open(request.codepage, decoderError);
  if (!decoder) {
    Fail(report, FailureKind::kRequest, decoderError);
    return;
  }
  OpenDisk disk;
  if (!OpenTheDisk(request, report, disk) || !CheckTheDisk(*disk.device, report)) return;
  AnalyserHost host;
  if (!host.Load(report.error, request.moduleFolder)) return;
  host.SetChecks(request.checkDates, request.checkTimes);
  if (!CheckTheRange(request, report)) return;

  report.stored = disk.device->StoredEvidence();
  ReadTheTable(request, *disk.device, host, report);
  std::optional<DiskHashes> hashes;
  if (!request.hashes.empty()) hashes.emplace(request, *disk.device, report);
  if (request.scan) ScanTheDisk(request, *disk.device, host, report, hashes ? &*hashes : nullptr);
  else PlaceUdfHits(report.rows, *disk.device, report.deviceSectors);
  CompareBackupBootSectors(*disk.device, report);
  CheckSectorUnits(report);
  DecodeLabels(*decoder, report);
  NoteVolumesBeyondTheEnd(report);
  if (CanNameNeighbours() && !report.demo) {
    // libblkid reads the device opened here, never the path again: the
    // same disk is named alike in every container, and a path replaced
    // during the run changes nothing.
    NeighbourNamer namer(*disk.device);
    NameNeighbours(report, namer);
    NameUdfVolumes(report, namer);
    if (request.scan) ConfirmSignatures(report, namer, *disk.device);
  }
  if (hashes) hashes->Finish(report);
  NoteVolumeInconsistencies(*disk.device, report);
  if (request.details) ReadDetails(request, *disk.device, host, *decoder, report);
  if (!request.scan && !request.start) {
    std::string blank = BlankDiskNotice(*disk.device, report);
    if (!blank.empty()) Notice(request, report, std::move(blank));
  }
}

}  // namespace

// The report is created outside the try block, so whatever was gathered before an exception is
// returned along with the error. std::bad_alloc is caught ahead of std::exception, its base class,
// which would otherwise take it.
DiskReport ProbeImage(const ProbeRequest& request) {
  DiskReport report;
  try {
    Probe(request, report);
  } catch (const std::bad_alloc&) {
    report.error = "out of memory";
  } catch (const std::exception& e) {
    report.error = e.what();
  }
  return report;
}

}  // namespace fatprobe
