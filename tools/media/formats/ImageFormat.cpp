#include "formats/ImageFormat.h"

#include <algorithm>
#include <cstring>

#include "Bytes.h"

namespace fatprobe {
namespace {

// EWF segment file header: an 8-byte signature at offset 0.
constexpr std::uint8_t kEwf1Signature[] = {'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
constexpr std::uint8_t kEwf2Signature[] = {'E', 'V', 'F', '2', 0x0d, 0x0a, 0x81, 0x00};
// QCOW header: magic "QFI\xfb" (u32, big-endian) at offset 0.
constexpr std::uint8_t kQcowMagic[] = {'Q', 'F', 'I', 0xfb};
// VMDK sparse extent header ("KDMV"), ESX COW disk ("COWD"), or a text
// descriptor file, each at offset 0.
constexpr std::uint8_t kVmdkSparseMagic[] = {'K', 'D', 'M', 'V'};
constexpr std::uint8_t kVmdkCowdMagic[] = {'C', 'O', 'W', 'D'};
constexpr char kVmdkDescriptor[] = "# Disk DescriptorFile";
// VHDX file type identifier: "vhdxfile" at offset 0.
constexpr std::uint8_t kVhdxSignature[] = {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'};

// VirtualBox VDI: a text banner, then the signature 0xbeda107f (u32,
// little-endian) at offset 64; qemu-img writes a banner of its own, so only
// the signature counts.
constexpr std::size_t kVdiSignatureAt = 64;
constexpr std::uint8_t kVdiSignature[] = {0x7f, 0x10, 0xda, 0xbe};
// AFF segment file header at offset 0.
constexpr std::uint8_t kAffSignature[] = {'A', 'F', 'F', '1', '0', '\r', '\n', 0};
// AFF4 volumes are ZIP files (local file header "PK\3\4" at offset 0) with a
// member named information.turtle, named in a local header near the head
// or in the central directory at the tail.
constexpr std::uint8_t kZipLocalHeader[] = {'P', 'K', 3, 4};
constexpr char kAff4Member[] = "information.turtle";
// Apple UDIF: a 512-byte trailer, "koly" then version (u32, big-endian) and
// its own length (u32, big-endian, 512) at offsets 4 and 8.
constexpr std::uint8_t kUdifSignature[] = {'k', 'o', 'l', 'y'};
constexpr std::size_t kUdifTrailerLength = 512;
constexpr std::size_t kUdifHeaderSize = 8;
// Compressed streams, by their magic at offset 0. A bzip2 stream is "BZh",
// the block size '1' to '9', then a block ("1AY&SY") or the stream's end.
constexpr std::uint8_t kGzipMagic[] = {0x1f, 0x8b, 0x08};
constexpr std::uint8_t kXzMagic[] = {0xfd, '7', 'z', 'X', 'Z', 0};
constexpr std::uint8_t kZstdMagic[] = {0x28, 0xb5, 0x2f, 0xfd};
constexpr std::uint8_t kBzip2Block[] = {'1', 'A', 'Y', '&', 'S', 'Y'};
constexpr std::uint8_t kBzip2End[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};

// VHD footer, 512 bytes: last in every VHD, and copied to offset 0 of a
// dynamic one. Fields are big-endian.
constexpr std::size_t kVhdFooterLength = 512;
constexpr std::size_t kVhdCookie = 0;     // 8 bytes, "conectix"
constexpr std::size_t kVhdChecksum = 64;  // u32, one's complement of the byte sum
constexpr std::size_t kVhdCurrentSize = 48;  // u64, bytes of the disk
constexpr std::size_t kVhdDiskType = 60;     // u32: 2 fixed, 3 dynamic, 4 differencing
constexpr std::uint8_t kVhdCookieValue[] = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
constexpr std::uint32_t kVhdFixed = 2;

template <std::size_t N>
bool StartsWith(const std::uint8_t* bytes, std::size_t length, const std::uint8_t (&magic)[N]) {
  return length >= N && std::memcmp(bytes, magic, N) == 0;
}

// A VHD footer needs its checksum as well as its cookie: a fixed VHD is a
// raw disk with the footer appended, so the cookie alone in the last sector
// of a raw disk must not turn it into a VHD.
bool IsVhdFooter(const std::uint8_t* footer, std::size_t length) {
  if (length < kVhdFooterLength || !StartsWith(footer + kVhdCookie, length, kVhdCookieValue))
    return false;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kVhdFooterLength; ++i)
    if (i < kVhdChecksum || i >= kVhdChecksum + 4) sum += footer[i];
  return static_cast<std::uint32_t>(~sum) == GetBig32(footer, kVhdChecksum);
}

// The footer in the last kVhdFooterLength bytes of `tail`, or null.
const std::uint8_t* TailFooter(const std::uint8_t* tail, std::size_t tailLength) {
  if (tailLength < kVhdFooterLength) return nullptr;
  const std::uint8_t* footer = tail + (tailLength - kVhdFooterLength);
  return IsVhdFooter(footer, kVhdFooterLength) ? footer : nullptr;
}

// A fixed VHD is its disk followed by the footer, and nothing else: a
// footer that says otherwise is the last sector of some raw disk.
bool FitsTheFile(const std::uint8_t* footer, std::uint64_t fileSize) {
  const std::uint64_t disk = GetBig64(footer, kVhdCurrentSize);
  return GetBig32(footer, kVhdDiskType) == kVhdFixed && fileSize >= kVhdFooterLength &&
         disk == fileSize - kVhdFooterLength;
}

bool Contains(const std::uint8_t* bytes, std::size_t length, const char* text) {
  const std::size_t n = std::strlen(text);
  for (std::size_t i = 0; i + n <= length; ++i)
    if (std::memcmp(bytes + i, text, n) == 0) return true;
  return false;
}

bool IsBzip2(const std::uint8_t* head, std::size_t length) {
  if (length < 10 || head[0] != 'B' || head[1] != 'Z' || head[2] != 'h' || head[3] < '1' ||
      head[3] > '9')
    return false;
  return std::memcmp(head + 4, kBzip2Block, sizeof kBzip2Block) == 0 ||
         std::memcmp(head + 4, kBzip2End, sizeof kBzip2End) == 0;
}

bool IsUdifTrailer(const std::uint8_t* tail, std::size_t length) {
  if (length < kUdifTrailerLength) return false;
  const std::uint8_t* trailer = tail + (length - kUdifTrailerLength);
  return StartsWith(trailer, kUdifTrailerLength, kUdifSignature) &&
         GetBig32(trailer, kUdifHeaderSize) == kUdifTrailerLength;
}

// The formats fatprobe refuses; kRaw when the file is none of them. Looked
// at after every readable format, so that one of those keeps its reader.
ImageFormat UnreadableFormat(const std::uint8_t* head, std::size_t headLength,
                             const std::uint8_t* tail, std::size_t tailLength) {
  if (headLength >= kVdiSignatureAt + sizeof kVdiSignature &&
      std::memcmp(head + kVdiSignatureAt, kVdiSignature, sizeof kVdiSignature) == 0)
    return ImageFormat::kVdi;
  if (StartsWith(head, headLength, kAffSignature)) return ImageFormat::kAff;
  if (StartsWith(head, headLength, kZipLocalHeader) &&
      (Contains(head, std::min(headLength, kSniffLength), kAff4Member) ||
       Contains(tail + (tailLength - std::min(tailLength, kSniffLength)),
                std::min(tailLength, kSniffLength), kAff4Member)))
    return ImageFormat::kAff4;
  if (StartsWith(head, headLength, kGzipMagic)) return ImageFormat::kGzip;
  if (StartsWith(head, headLength, kXzMagic)) return ImageFormat::kXz;
  if (StartsWith(head, headLength, kZstdMagic)) return ImageFormat::kZstd;
  if (IsBzip2(head, headLength)) return ImageFormat::kBzip2;
  if (IsUdifTrailer(tail, tailLength)) return ImageFormat::kDmg;
  return ImageFormat::kRaw;
}

// The MBR's partition entries: four of 16 bytes from offset 446, each a
// status byte (0x00, or 0x80 for the active one), the type at 4, the first
// sector at 8 and the sector count at 12.
constexpr std::size_t kMbrEntries = 446;
constexpr std::size_t kMbrEntryLength = 16;
constexpr std::uint8_t kGptProtectiveType = 0xee;
constexpr std::uint8_t kGptSignature[] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

bool HasBootSignature(const std::uint8_t* head, std::size_t length) {
  return length >= 512 && head[510] == 0x55 && head[511] == 0xaa;
}

// Four entries of sound status, and at least one used with a start and a
// size; `protective` is set when one is of the GPT's protective type.
bool SoundMbr(const std::uint8_t* head, bool& protective) {
  bool used = false;
  protective = false;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t* entry = head + kMbrEntries + i * kMbrEntryLength;
    if (entry[0] != 0x00 && entry[0] != 0x80) return false;
    if (entry[4] == 0) continue;
    if (Get32(entry, 8) == 0 || Get32(entry, 12) == 0) return false;
    used = true;
    protective = protective || entry[4] == kGptProtectiveType;
  }
  return used;
}

bool IsPowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// A FAT or NTFS parameter block from offset 11 (bytes per sector, sectors
// per cluster, reserved sectors, FAT count), or exFAT's: zeros from 11 to
// 63 and the sector and cluster shifts at 108 and 109. The jump and the
// OEM name before offset 11 are not looked at.
bool SoundBootSector(const std::uint8_t* head) {
  const std::uint32_t bytesPerSector = Get16(head, 11);
  const std::uint8_t perCluster = head[13];
  const std::uint16_t reserved = Get16(head, 14);
  const std::uint8_t fats = head[16];
  if (bytesPerSector >= 512 && bytesPerSector <= 4096 && IsPowerOfTwo(bytesPerSector)) {
    if (IsPowerOfTwo(perCluster) && reserved != 0 && (fats == 1 || fats == 2)) return true;
    // NTFS: no reserved sectors nor FATs, a size of its own at 40; large
    // clusters are given as a negative shift.
    if ((IsPowerOfTwo(perCluster) || perCluster >= 0xf4) && reserved == 0 && fats == 0 &&
        Get64(head, 40) != 0)
      return true;
  }
  for (std::size_t i = 11; i < 64; ++i)
    if (head[i] != 0) return false;
  return head[108] >= 9 && head[108] <= 12 && head[109] <= 25 - head[108];
}

}  // namespace

const char* RawDiskStructure(const std::uint8_t* head, std::size_t length) noexcept {
  if (!HasBootSignature(head, length)) return nullptr;
  bool protective = false;
  if (SoundMbr(head, protective)) {
    for (const std::size_t at : {std::size_t{512}, std::size_t{4096}})
      if (protective && length >= at + sizeof kGptSignature &&
          std::memcmp(head + at, kGptSignature, sizeof kGptSignature) == 0)
        return "a GPT";
    return "an MBR";
  }
  return SoundBootSector(head) ? "a boot sector" : nullptr;
}

ImageFormat SniffImageFormat(const std::uint8_t* head, std::size_t headLength,
                             const std::uint8_t* tail, std::size_t tailLength,
                             std::uint64_t fileSize) noexcept {
  if (StartsWith(head, headLength, kEwf1Signature) || StartsWith(head, headLength, kEwf2Signature))
    return ImageFormat::kEwf;
  if (StartsWith(head, headLength, kQcowMagic)) return ImageFormat::kQcow;
  if (StartsWith(head, headLength, kVhdxSignature)) return ImageFormat::kVhdx;
  if (StartsWith(head, headLength, kVmdkSparseMagic) ||
      StartsWith(head, headLength, kVmdkCowdMagic) ||
      (headLength >= sizeof kVmdkDescriptor - 1 &&
       std::memcmp(head, kVmdkDescriptor, sizeof kVmdkDescriptor - 1) == 0))
    return ImageFormat::kVmdk;
  if (IsVhdFooter(head, headLength)) return ImageFormat::kVhd;
  if (const std::uint8_t* footer = TailFooter(tail, tailLength);
      footer != nullptr && FitsTheFile(footer, fileSize))
    return ImageFormat::kVhd;
  return UnreadableFormat(head, headLength, tail, tailLength);
}

std::string UnusedVhdFooter(const std::uint8_t* tail, std::size_t tailLength,
                            std::uint64_t fileSize) {
  const std::uint8_t* footer = TailFooter(tail, tailLength);
  if (footer == nullptr || FitsTheFile(footer, fileSize)) return {};
  const std::uint32_t type = GetBig32(footer, kVhdDiskType);
  const std::string kind = type == kVhdFixed ? "fixed" : type == 3 ? "dynamic" : type == 4 ? "differencing" : "unknown type of";
  return "its last sector is the footer of a " + kind + " VHD of " +
         std::to_string(GetBig64(footer, kVhdCurrentSize)) + " bytes, which does not fit a file of " +
         std::to_string(fileSize) + " bytes; reading it as a raw image";
}

const char* ImageFormatName(ImageFormat format) noexcept {
  switch (format) {
    case ImageFormat::kEwf: return "EWF";
    case ImageFormat::kVmdk: return "VMDK";
    case ImageFormat::kVhd: return "VHD";
    case ImageFormat::kVhdx: return "VHDX";
    case ImageFormat::kQcow: return "QCOW";
    case ImageFormat::kVdi: return "VDI";
    case ImageFormat::kAff: return "AFF";
    case ImageFormat::kAff4: return "AFF4";
    case ImageFormat::kDmg: return "DMG";
    case ImageFormat::kGzip: return "gzip";
    case ImageFormat::kXz: return "xz";
    case ImageFormat::kZstd: return "zstd";
    case ImageFormat::kBzip2: return "bzip2";
    case ImageFormat::kRaw: break;
  }
  return "raw";
}

std::string UnreadableFormatReason(ImageFormat format) {
  const auto image = [](const char* what, const char* how) {
    return std::string(what) + ", which fatprobe cannot read; " + how;
  };
  const auto compressed = [](const char* what, const char* tool) {
    return std::string(what[0] == 'x' ? "an " : "a ") + what + "-compressed file, which fatprobe cannot read; " +
           "decompress it first (" + tool + ")";
  };
  switch (format) {
    case ImageFormat::kVdi:
      return image("a VirtualBox VDI image", "convert it with qemu-img convert -O raw");
    case ImageFormat::kAff:
      return image("an AFF image", "convert it to a raw image with affconvert -r");
    case ImageFormat::kAff4:
      return image("an AFF4 image", "export its disk to a raw image with an AFF4 reader");
    case ImageFormat::kDmg:
      return image("an Apple DMG (UDIF) image", "convert it with qemu-img convert -O raw");
    case ImageFormat::kGzip: return compressed("gzip", "gunzip -k");
    case ImageFormat::kXz: return compressed("xz", "unxz -k");
    case ImageFormat::kZstd: return compressed("zstd", "unzstd");
    case ImageFormat::kBzip2: return compressed("bzip2", "bunzip2 -k");
    case ImageFormat::kRaw:
    case ImageFormat::kEwf:
    case ImageFormat::kVmdk:
    case ImageFormat::kVhd:
    case ImageFormat::kVhdx:
    case ImageFormat::kQcow:
      break;
  }
  return {};
}

}  // namespace fatprobe
