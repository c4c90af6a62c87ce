// Where the volumes of a disk start: its MBR (primary partitions and the
// logical partitions of an extended partition), its GPT, or no table at all
// (one volume at sector 0). Every field comes from the disk, so every walk
// is bounded and every entry is checked against the device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Device.h"
#include "PartitionLayout.h"

namespace fatprobe {

// Most logical partitions followed in an extended chain, and most GPT
// entries read: more than any real disk has, few enough to bound the work.
inline constexpr int kMaxLogicalPartitions = 1024;
inline constexpr std::uint32_t kMaxGptEntries = 16384;

// Reads the partition table of `device`. `sectorZeroIsVolume` says that the
// analyser recognised a volume at sector 0: such a disk (a superfloppy) has
// no MBR even though its boot sector ends in 55 AA, unless it is a
// protective MBR of a GPT disk.
PartitionLayout ReadPartitionLayout(HostDevice& device, bool sectorZeroIsVolume);

// What is wrong with the GPT header in `sector` (at least `sectorSize`
// bytes, read from sector `lba`), or empty when it is sound: its signature,
// header size, header CRC32 and own-LBA field are checked.
std::string GptHeaderProblem(const std::uint8_t* sector, std::uint32_t sectorSize,
                             std::uint64_t lba);

// Whether `sector` (512 bytes or more, sector 0 of a disk) holds a plain
// MBR: the 55 AA signature, entries of status 00 or 80 that start past
// sector 0, at least one of them, and none of type EE (no protective MBR
// of a GPT disk).
bool IsPlainMbr(const std::vector<std::uint8_t>& sector);

// The starts, in the disk's sectors, of the used primary entries of the
// MBR in `sector` (512 bytes or more) that start past sector 0.
std::vector<std::uint32_t> MbrPartitionStarts(const std::vector<std::uint8_t>& sector);

}  // namespace fatprobe
