/*
 * Compares what the partition table claims with what the volumes say of themselves and words each
 * disagreement as a warning. NoteOverlappingPartitions needs the layout alone and writes to the
 * partitions' own warnings; NoteVolumeInconsistencies walks the report's rows and writes to
 * theirs. BlankDiskNotice speaks for a disk on which nothing was found, and returns its text
 * instead of storing it. Sizes, types and starts are left as they were found, and only warnings
 * are added. A row holds its own copy of its partition, so a warning added to the layout
 * afterwards does not reach that copy.
 */
#include "Inconsistencies.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <set>
#include <string_view>
#include <utility>

#include "Bytes.h"
#include "FatBootFields.h"
#include "HumanSize.h"

namespace fatprobe {

namespace {

using namespace fat;

std::string Number(std::uint64_t value) { return std::to_string(value); }

// An empty typeGuid is taken, here and in the checks below, to mean an MBR entry.
std::string PartitionName(const Partition& p) {
  return (p.typeGuid.empty() ? "partition " : "GPT partition ") +
         Number(static_cast<std::uint64_t>(p.number));
}

// A count of device sectors with its size in bytes, "2048 sectors (1.0 MiB)".
std::string Sectors(std::uint64_t count, std::uint32_t sectorSize) {
  // Where the size in bytes would not fit in 64 bits it is left out and the count stands alone.
  const std::string size =
      count <= UINT64_MAX / sectorSize ? " (" + HumanSize(count * sectorSize) + ")" : "";
  return Number(count) + " sectors" + size;
}

bool IsOneOf(std::uint8_t type, std::initializer_list<std::uint8_t> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

constexpr std::uint8_t kMbrNtfs = 0x07;
constexpr std::uint8_t kMbrLinux = 0x83;
// An MBR type that is neither in this list nor one of the two above draws no contradiction,
// whatever the partition holds.
constexpr std::initializer_list<std::uint8_t> kMbrFatTypes = {0x01, 0x04, 0x06,
                                                              0x0B, 0x0C, 0x0E};
// The GUIDs are compared with typeGuid as text, so it must be in upper case, with dashes and
// without braces.
constexpr const char* kGptLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char* kGptEfiSystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kGptBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// What the row holds, as a type name, and whether it is FAT; empty when
// nothing known lies there.
std::string ContentName(const VolumeRow& row, bool& fat) {
  fat = false;
  // The module's answer comes first; libblkid's name counts only where the module found nothing.
  // libblkid calls FAT12, FAT16 and FAT32 alike "vfat".
  if (row.facts.Found()) {
    fat = IsFatType(row.facts.type);
    return VolumeTypeName(row.facts.type);
  }
  if (row.neighbour) {
    fat = row.neighbour->type == "vfat";
    return row.neighbour->type;
  }
  return {};
}

// Clusters of a FAT volume from its boot sector's fields, in its own
// sectors; false where the fields describe no FAT32 layout.
bool Fat32BootSectorClusters(const std::uint8_t* boot, std::uint64_t& clusters) {
  const std::uint32_t bytes = Get16(boot, kBytesPerSector);
  const std::uint32_t perCluster = boot[kSectorsPerCluster];
  const std::uint32_t fats = boot[kNumberOfFats];
  const std::uint32_t total16 = Get16(boot, kTotalSectors16);
  const std::uint64_t total = total16 != 0 ? total16 : Get32(boot, kTotalSectors32);
  const std::uint64_t fatSectors = Get32(boot, kSectorsPerFat32);
  // x & (x - 1) is 0 only for a power of two or for 0, so 0 is refused separately, which also
  // keeps it from becoming the divisor below. A FAT32 leaves the 16-bit FAT size and the root
  // entry count at 0. The type field has no terminator and is compared over its 8 bytes, padding
  // spaces included.
  if ((boot[kJump] != 0xEB && boot[kJump] != 0xE9) || bytes < 512 || bytes > 4096 ||
      (bytes & (bytes - 1)) != 0 || perCluster == 0 || (perCluster & (perCluster - 1)) != 0 ||
      fats == 0 || fats > 2 || Get16(boot, kSectorsPerFat16) != 0 || fatSectors == 0 ||
      Get16(boot, kRootEntries) != 0 || std::string_view(reinterpret_cast<const char*>(boot) +
                                                             kFileSystemType32, 8) != "FAT32   ")
    return false;
  // With 32 reserved sectors and two FATs of 100 the data starts at sector 232; a total of 20232
  // and one sector per cluster then give 20000 clusters. A start at or past the total is refused
  // next, as the subtraction would wrap.
  const std::uint64_t data = Get16(boot, kReservedSectors) + fats * fatSectors;
  if (data >= total) return false;
  clusters = (total - data) / perCluster;
  return true;
}

// Meant for counts below 65525, which NoteSmallFat32 checks before each call: 4084 gives FAT12,
// 4085 gives FAT16.
std::string ClusterRule(std::uint64_t clusters) {
  return "fewer than the 65525 a FAT32 needs; by its cluster count it would be " +
         std::string(clusters < 4085 ? "FAT12" : "FAT16");
}

// A FAT32 with too few clusters: the module's answer, or the boot sector
// it refused.
void NoteSmallFat32(HostDevice& device, VolumeRow& row, std::uint32_t sectorSize) {
  const VolumeFacts& f = row.facts;
  if (f.type == VolumeType::VT_FAT32 && f.Found() && f.sectorsPerCluster != 0 &&
      f.totalSectors > f.firstDataSector) {
    const std::uint64_t clusters = (f.totalSectors - f.firstDataSector) / f.sectorsPerCluster;
    if (clusters < 65525)
      row.warnings.push_back("the FAT32 volume at sector " + Number(f.start) + " has " +
                             Number(clusters) + " clusters, " + ClusterRule(clusters) +
                             "; the module takes it as FAT32, as its boot sector says");
    // A FAT32 the module accepted ends here even with clusters enough; the boot sector is read
    // only where the module answered but knew no type.
    return;
  }
  if (!f.created || f.type != VolumeType::VT_UNKNOWN || f.start >= device.SectorCount()) return;
  // At least 512 bytes, because the fields are looked up in a 512-byte layout whatever the
  // device's sector size.
  std::vector<std::uint8_t> boot(std::max<std::uint32_t>(sectorSize, 512));
  if (!device.ReadDeviceSectors(f.start, 1, boot.data())) return;
  std::uint64_t clusters = 0;
  if (Fat32BootSectorClusters(boot.data(), clusters) && clusters < 65525)
    row.warnings.push_back("the boot sector at sector " + Number(f.start) +
                           " describes a FAT32 volume of " + Number(clusters) + " clusters, " +
                           ClusterRule(clusters) + "; the module does not take it as FAT");
}

void NoteSizes(const Partition& p, VolumeRow& row, std::uint32_t sectorSize) {
  const VolumeFacts& f = row.facts;
  const std::uint64_t volumeBytes = f.totalSectors * f.bytesPerSector;  // < 2^48
  // Rounded up, so that a partly used device sector counts: 1001 sectors of 512 bytes are 512512
  // bytes, which take 126 sectors of 4096, not 125.
  const std::uint64_t volume = volumeBytes / sectorSize + (volumeBytes % sectorSize != 0);
  const std::string what = std::string(VolumeTypeName(f.type)) + " volume at sector " +
                           Number(f.start);
  // A volume too large by a single sector is reported. One too small must both fill less than half
  // of the partition and leave more than the slack unused, so that small partitions and ordinary
  // rounding stay quiet: 400 sectors in a partition of 1000 pass the first test, and are reported
  // only if the other 600 exceed the slack.
  if (volume > p.sectors) {
    row.warnings.push_back("the " + what + " holds " + Sectors(volume, sectorSize) +
                           ", more than the " + Sectors(p.sectors, sectorSize) + " of " +
                           PartitionName(p) + ": it reaches " +
                           Number(volume - p.sectors) + " sectors past the partition's end");
  } else if (volume < p.sectors / 2 &&
             p.sectors - volume > kRepartitionSlackBytes / sectorSize) {
    row.warnings.push_back(PartitionName(p) + " at sector " + Number(p.start) + " holds " +
                           Sectors(p.sectors, sectorSize) + ", its " + what + " only " +
                           Sectors(volume, sectorSize) +
                           ": the partition was made larger, or the volume made for a smaller one");
  }
}

// The boot sector records the sectors before the volume: 0, its start,
// or for a logical partition counted from its extended boot record (which
// lies before it) as DOS did; in the volume's sectors where those are
// larger than the device's.
void NoteHiddenSectors(const Partition& p, VolumeRow& row) {
  const VolumeFacts& f = row.facts;
  const std::uint64_t hidden = f.hiddenSectors;
  // A volume with 4096-byte sectors on a device with 512-byte ones gives 8, so 256 hidden sectors
  // match a start of 2048.
  const std::uint64_t per = f.deviceSectorSize != 0 && f.bytesPerSector > f.deviceSectorSize
                                ? f.bytesPerSector / f.deviceSectorSize
                                : 1;
  // For a logical partition any value below its start is accepted, since the place of its extended
  // boot record is not looked up here. A primary partition at 2048 that records 63 is reported.
  if (hidden == 0 || hidden == p.start || hidden * per == p.start || (p.logical && hidden < p.start))
    return;
  row.warnings.push_back("the " + std::string(VolumeTypeName(f.type)) + " volume at sector " +
                         Number(p.start) + " records " + Number(hidden) +
                         " hidden sectors, not its start: it was moved or copied from sector " +
                         Number(hidden * per));
}

}  // namespace

// Sweeps over the partitions by start sector, keeping those that have not ended yet in a set
// ordered by end; whatever is still in the set when a partition begins overlaps it. Take A at 0
// with 100 sectors, B at 50 with 100 and C at 120 with 10. At B, A is still open and shares 50
// sectors. At C, A has ended at 100 and is dropped, while B runs to 150 and shares 10.
void NoteOverlappingPartitions(PartitionLayout& layout, std::vector<std::string>& diskWarnings) {
  std::vector<Partition>& parts = layout.partitions;
  // Indices are sorted, not the partitions, so the layout keeps its own order.
  std::vector<std::size_t> order(parts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return parts[a].start != parts[b].start ? parts[a].start < parts[b].start
                                            : parts[a].number < parts[b].number;
  });
  // Partitions begun and not yet ended, by their end (one past their last
  // sector; a GPT's last sector is below 2^64 - 1, so the end fits).
  std::multiset<std::pair<std::uint64_t, std::size_t>> open;
  // pairs counts every overlap by adding the size of the set, while named stops at the cap. This
  // bounds the text and still gives an exact total.
  std::uint64_t pairs = 0, named = 0;
  for (const std::size_t i : order) {
    Partition& p = parts[i];
    // An empty partition covers no sector, so it can overlap nothing.
    if (p.sectors == 0) continue;
    while (!open.empty() && open.begin()->first <= p.start) open.erase(open.begin());
    pairs += open.size();
    for (auto it = open.begin(); it != open.end() && named < kMaxOverlapsNamed; ++it, ++named) {
      const Partition& q = parts[it->second];
      // An open partition starts no later than p, so the shared part begins at p.start and runs to
      // the nearer end.
      const std::uint64_t shared = std::min(it->first, p.start + p.sectors) - p.start;
      p.warnings.push_back(PartitionName(p) + " at sector " + Number(p.start) + " overlaps " +
                           PartitionName(q) + " (sectors " + Number(q.start) + "-" +
                           Number(it->first - 1) + ") by " + Number(shared) + " sectors");
    }
    // Added only after the comparison, or the partition would overlap itself.
    open.emplace(p.start + p.sectors, i);
  }
  if (pairs > named)
    diskWarnings.push_back(Number(pairs) + " pairs of partitions overlap; " +
                           Number(pairs - named) + " of them are not named one by one");
  // An extended partition's sectors belong to its logical partitions: a
  // primary one that reaches into them overlaps it. At most four primary
  // and four extended entries: no bound is needed.
  for (Partition& p : parts) {
    // Logical partitions lie inside an extended one by design, and GPT entries have nothing to do
    // with one.
    if (p.logical || p.sectors == 0 || !p.typeGuid.empty()) continue;
    for (const ExtendedPartition& e : layout.extendedPartitions) {
      // The end is exclusive: a partition of sectors 0-2047 before an extended one at 2048 gives
      // 2048 for both, so neighbours that only touch are not reported.
      const std::uint64_t from = std::max(p.start, e.start);
      const std::uint64_t to = std::min(p.start + p.sectors, e.start + e.sectors);
      if (from >= to) continue;
      p.warnings.push_back(PartitionName(p) + " at sector " + Number(p.start) +
                           " overlaps the extended partition " +
                           Number(static_cast<std::uint64_t>(e.slot)) + " (sectors " +
                           Number(e.start) + "-" + Number(e.start + e.sectors - 1) + ") by " +
                           Number(to - from) + " sectors");
    }
  }
}

std::string TypeContradiction(const Partition& p, const VolumeRow& row) {
  bool fat = false;
  const std::string content = ContentName(row, fat);
  // Unknown content contradicts nothing, so a blank or unrecognised partition gives no warning.
  if (content.empty()) return {};
  const auto says = [&](const std::string& type) {
    return PartitionName(p) + " at sector " + Number(p.start) + " has type " + type +
           " but holds " + content;
  };
  if (p.typeGuid.empty()) {
    char code[8];
    std::snprintf(code, sizeof code, "%02x", p.mbrType);
    // Type 07 stands for NTFS and exFAT alike, so only FAT content contradicts it; 83 is likewise
    // tested against FAT alone. The FAT types are contradicted by any known content that is not
    // FAT.
    if (p.mbrType == kMbrNtfs && fat) return says(std::string(code) + " (NTFS/exFAT)");
    if (p.mbrType == kMbrLinux && fat) return says(std::string(code) + " (Linux)");
    if (IsOneOf(p.mbrType, kMbrFatTypes) && !fat) return says(std::string(code) + " (FAT)");
    return {};
  }
  static const std::set<std::string> kLinuxFileSystems = {"ext2", "ext3", "ext4", "xfs", "btrfs"};
  if (p.typeGuid == kGptLinuxData && fat) return says("Linux file system data");
  if (p.typeGuid == kGptEfiSystem && !fat) return says("EFI system");
  // Basic data rightly covers FAT, NTFS and exFAT, so only the Linux file systems listed above
  // contradict it. The names must be spelled as ContentName returns them.
  if (p.typeGuid == kGptBasicData && kLinuxFileSystems.count(content) != 0)
    return says("Microsoft basic data");
  return {};
}

void NoteVolumeInconsistencies(HostDevice& device, DiskReport& report) {
  for (VolumeRow& row : report.rows) {
    // Copies, backup boot sectors and scan hits are not what a partition entry describes, so
    // comparing them would give false warnings.
    if (row.copyOf || row.backupOf || row.origin == Origin::kScan) continue;
    // Comes before the partition test because it also applies to a volume at sector 0 of an
    // unpartitioned disk or at a start the user named.
    NoteSmallFat32(device, row, report.sectorSize);
    if (row.origin != Origin::kPartition || !row.partition) continue;
    const Partition& p = *row.partition;
    std::string type = TypeContradiction(p, row);
    if (!type.empty()) row.warnings.push_back(std::move(type));
    // The size and hidden-sector checks rest on FAT fields. A sector size of 0 would make the
    // volume 0 bytes long and have it reported as too small.
    if (!row.facts.Found() || !IsFatType(row.facts.type) || row.facts.bytesPerSector == 0)
      continue;
    NoteSizes(p, row, report.sectorSize);
    NoteHiddenSectors(p, row);
  }
}

std::string BlankDiskNotice(HostDevice& device, const DiskReport& report) {
  // Any partition, volume or libblkid name means the disk is not blank, and the empty string tells
  // the caller there is nothing to say.
  if (!report.layout.partitions.empty() || FoundVolume(report) ||
      std::any_of(report.rows.begin(), report.rows.end(),
                  [](const VolumeRow& row) { return row.neighbour.has_value(); }))
    return {};
  const std::string name = report.demo ? "the demo disk" : "'" + report.image + "'";
  // At least 512 bytes, so that the signature lookup stays inside the buffer even with a smaller
  // sector size; the zero test covers only the bytes that were read.
  std::vector<std::uint8_t> first(std::max<std::uint32_t>(report.sectorSize, 512));
  if (!device.ReadDeviceSectors(0, 1, first.data())) return {};
  const bool zeros = std::all_of(first.begin(), first.begin() + report.sectorSize,
                                 [](std::uint8_t b) { return b == 0; });
  if (!zeros) {
    // With the signature present, neither text below would be true, so nothing is said.
    if (first[kEndSignature] == 0x55 && first[kEndSignature + 1] == 0xAA) return {};
    return "sector 0 of " + name +
           " has no 55 AA signature, so it holds no partition table or boot sector; "
           "--scan looks for volumes at every sector";
  }
  // The data the device holds (a sparse file's holes read as zeros),
  // looked at as far as the cap.
  std::uint64_t left = kBlankCheckBytes;
  // Stays true only if every data range is read to its end within the cap. A device with no data
  // ranges never enters the loop and counts as wholly zero.
  bool whole = true;
  std::vector<std::uint8_t> chunk(1u << 20);
  for (const ByteRange& range : device.DataRanges(0, device.SizeBytes())) {
    for (std::uint64_t at = range.offset; at < range.offset + range.length && whole;) {
      // The smallest of the buffer, the rest of the range and the rest of the cap: 2.5 MiB of data
      // are read as 1, 1 and 0.5 MiB. Once the cap is used up n is 0 and the check is cut short,
      // but data that ends exactly at the cap still counts as whole.
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({chunk.size(), range.offset + range.length - at, left}));
      if (n == 0 || !device.ReadBytes(at, n, chunk.data())) {
        whole = false;
        break;
      }
      // Sector 0 is already known to be zeros, so the first other byte settles the answer and the
      // rest need not be read.
      if (std::any_of(chunk.begin(), chunk.begin() + n, [](std::uint8_t b) { return b != 0; }))
        return "sector 0 of " + name +
               " is blank (all zeros): no partition table or volume starts there; "
               "--scan looks for volumes at every sector";
      at += n;
      left -= n;
    }
    if (!whole) break;
  }
  if (whole)
    return name + " holds no data (all " + HumanSize(device.SizeBytes()) +
           " are zeros): there is no partition table or volume on it, nor anything for --scan "
           "to find";
  // Reached when the cap ran out or a read failed; the cap less what is left of it is the amount
  // read and found to be zeros.
  return "sector 0 of " + name + " is blank (all zeros), and so is its first " +
         HumanSize(kBlankCheckBytes - left) +
         ": no partition table or volume starts there; --scan looks for volumes at every sector";
}

}  // namespace fatprobe
