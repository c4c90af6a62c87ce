// What a disk image file holds, told from its content alone: the first and
// the last bytes of the file. File names play no part, so a renamed image
// is still read for what it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fatprobe {

enum class ImageFormat {
  kRaw,   // sector 0 of the disk is byte 0 of the file
  kEwf,   // Expert Witness evidence files (E01, Ex01)
  kVmdk,  // VMware virtual disk (sparse extent or descriptor file)
  kVhd,   // Virtual PC / Hyper-V VHD, fixed or dynamic
  kVhdx,  // Hyper-V VHDX
  kQcow,  // QEMU copy-on-write, versions 1 to 3
  // Containers and compressed files fatprobe knows but cannot read: each is
  // refused by name, as reading one as raw would report its file offsets
  // as disk sectors.
  kVdi,    // VirtualBox disk image
  kAff,    // Advanced Forensic Format
  kAff4,   // AFF4, a ZIP holding information.turtle
  kDmg,    // Apple UDIF disk image ("koly" trailer)
  kGzip,   // gzip-compressed file
  kXz,     // xz-compressed file
  kZstd,   // Zstandard-compressed file
  kBzip2,  // bzip2-compressed file
};

// How many bytes of the head and of the tail the sniffer looks at.
inline constexpr std::size_t kSniffLength = 512;

// The format whose signature `head` (the file's first bytes) or `tail` (its
// last kSniffLength bytes, or fewer for a shorter file) carries; kRaw when
// none does. `fileSize` is the whole file's: a VHD footer found only at the
// tail counts where it is a fixed disk's whose size, with the footer, is
// the file's (a dynamic disk has a copy of its footer at the head).
ImageFormat SniffImageFormat(const std::uint8_t* head, std::size_t headLength,
                             const std::uint8_t* tail, std::size_t tailLength,
                             std::uint64_t fileSize) noexcept;

// Why a sound VHD footer at the end of `tail` was not taken for a VHD's
// ("its last sector is the footer of a fixed VHD of 1048576 bytes, ..."),
// for a file SniffImageFormat named raw; empty where it holds none.
std::string UnusedVhdFooter(const std::uint8_t* tail, std::size_t tailLength,
                            std::uint64_t fileSize);

// How many bytes of the head RawDiskStructure looks at: a GPT header may
// lie at 512 or at 4096.
inline constexpr std::size_t kRawDiskHeadLength = 4096 + 512;

// What in `head` (a file's first bytes, up to kRawDiskHeadLength) is the
// start of a raw disk, whatever the first bytes of its boot code: "a GPT"
// (a protective MBR and a GPT header behind it), "an MBR" (the boot
// signature and four sound entries, one of them used) or "a boot sector"
// (the boot signature and a FAT, NTFS or exFAT parameter block); null
// where it holds none. Said of a file whose container magic did not lead
// to a readable container.
const char* RawDiskStructure(const std::uint8_t* head, std::size_t length) noexcept;

// "EWF", "VMDK", "VHD", "VHDX", "QCOW", "raw", or for a format fatprobe
// does not read "VDI", "AFF", "AFF4", "DMG", "gzip", "xz", "zstd", "bzip2".
const char* ImageFormatName(ImageFormat format) noexcept;

// For a format fatprobe never reads: what it is and how to make a raw
// image of it ("a VirtualBox VDI image, which fatprobe cannot read; convert
// it with qemu-img convert -O raw"); empty for the others.
std::string UnreadableFormatReason(ImageFormat format);

}  // namespace fatprobe
