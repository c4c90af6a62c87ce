// What one run of the engine found on one disk, as data: the disk, its
// partition table, one row per volume (or sector asked about), and the
// warnings, notices or error of the run. The forms in report/ print it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Evidence.h"
#include "FailureKind.h"
#include "ImageFiles.h"
#include "BitLockerDetails.h"
#include "FatDetails.h"
#include "Neighbour.h"
#include "NeighbourSignature.h"
#include "PartitionLayout.h"
#include "SectorSizeChoice.h"
#include "VolumeFacts.h"

namespace fatprobe {

enum class Origin {
  kPartition,  // a partition of the MBR or GPT
  kDisk,       // no partition table: the volume at sector 0
  kStart,      // the sector named with --start
  kScan,       // found by --scan outside the known partition starts
};

struct VolumeRow {
  VolumeFacts facts;
  Origin origin = Origin::kDisk;
  std::optional<Partition> partition;     // for kPartition
  std::optional<std::uint64_t> copyOf;    // a copy of the volume at that start (a scan hit)
  std::optional<std::uint64_t> backupOf;  // a FAT32 backup boot sector of that volume
  // A FAT32 volume whose boot sector is damaged, read from its backup boot
  // sector at this sector (`facts.start` is the volume's true start).
  std::optional<std::uint64_t> bootSectorReadAt;
  // A scan hit repeated, the same in all but its start, at each of the
  // `repeats` sectors after `facts.start`: one row stands for them all.
  std::uint64_t repeats = 0;
  std::vector<std::string> warnings;      // it reaches past the end of the device, ...
  std::string label;                      // the label decoded as UTF-8
  // The module's label could not be trusted and the boot sector's copy of
  // it is shown instead.
  bool labelFromBootSector = false;
  // Where the module knows nothing: what libblkid named there.
  std::optional<Neighbour> neighbour;
  // A scan hit that is a neighbour's signature (NTFS, exFAT, ext), not a
  // volume the module knows; confirmed where `neighbour` is set.
  std::optional<SignatureHit> signature;
  // With --hash-volumes: the digests of the volume's bytes (name, hex),
  // or why they could not be computed.
  std::vector<std::pair<std::string, std::string>> hashes;
  std::string hashError;
  // With --details, for a FAT volume (not a copy): its fields as read.
  std::optional<FatDetails> details;
  std::optional<BitLockerDetails> bitlocker;  // with --details, for a BitLocker volume
};

struct DiskReport {
  std::string image;  // the path given (or the open device's name), empty for the demo
  ImageFiles imageFiles;  // the files it is read from, which nothing written may replace
  bool demo = false;
  bool blockDevice = false;
  // The container read through ("EWF", "QCOW", "split raw", ...), empty
  // for a raw image or device; a split raw image's segments, in order.
  std::string format;
  std::vector<std::string> segments;
  std::uint64_t sizeBytes = 0;
  std::uint32_t sectorSize = 0;
  SectorSizeSource sectorSizeSource = SectorSizeSource::kDevice;
  PartitionLayout layout;
  std::vector<VolumeRow> rows;  // by start sector
  bool scanned = false;
  std::uint64_t scanFirst = 0, scanLast = 0, sectorsScanned = 0, candidates = 0;
  double scanSeconds = 0;
  unsigned scanThreads = 0;  // the threads the scan read with
  // Where the cap on a scan's hits was reached (from there only hits that no
  // volume listed covers are listed), where the scan stopped once as many
  // more were listed, and the sectors whose hits are not listed.
  std::optional<std::uint64_t> scanCapReachedAt, scanStoppedAt;
  std::uint64_t hitsNotListed = 0;
  // libblkid confirmed the scan's signature hits (those it rejected are
  // gone); when false, every one left is unconfirmed.
  bool signaturesConfirmed = false;
  std::uint64_t deviceSectors = 0;  // whole sectors of `sectorSize` on the device
  // Warnings on the disk as a whole; partitions and rows carry their own.
  std::vector<std::string> warnings;
  unsigned codepage = 0;   // of the FAT labels
  bool showCopies = false; // --all: copies appear in the table and the export
  bool showLayout = false; // --layout: the regions of the disk, in order
  bool showDetails = false; // --details: each volume's fields
  // Lines for the user said before the report ("PATH: read as ...", the
  // demo disk), each without the program's name.
  std::vector<std::string> notices;
  // --hash: the digests of the media's bytes (name, hex) in the order
  // asked, or why they could not be computed.
  bool hashed = false;
  std::vector<std::pair<std::string, std::string>> hashes;
  std::string hashError;
  // What the container recorded (EWF), and the names of the digests it
  // recorded that differ from those computed.
  Evidence stored;
  std::vector<std::string> hashMismatches;
  // Why the image could not be analysed; empty when it was.
  std::string error;
  FailureKind errorKind = FailureKind::kUnreadable;  // the kind of `error`

  bool Failed() const noexcept { return !error.empty(); }
};

// True when a volume (not a copy of one) was found.
bool FoundVolume(const DiskReport& report);
// True when the module gave no answer for one of the sectors asked about.
bool ModuleFailed(const DiskReport& report);

}  // namespace fatprobe
