#include "formats/ImageFormat.h"

#include <cstring>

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

std::uint32_t Big32(const std::uint8_t* p, std::size_t at) {
  return (static_cast<std::uint32_t>(p[at]) << 24) | (static_cast<std::uint32_t>(p[at + 1]) << 16) |
         (static_cast<std::uint32_t>(p[at + 2]) << 8) | static_cast<std::uint32_t>(p[at + 3]);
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
  return static_cast<std::uint32_t>(~sum) == Big32(footer, kVhdChecksum);
}

std::uint64_t Big64(const std::uint8_t* p, std::size_t at) {
  return (static_cast<std::uint64_t>(Big32(p, at)) << 32) | Big32(p, at + 4);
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
  const std::uint64_t disk = Big64(footer, kVhdCurrentSize);
  return Big32(footer, kVhdDiskType) == kVhdFixed && fileSize >= kVhdFooterLength &&
         disk == fileSize - kVhdFooterLength;
}

}  // namespace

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
  return ImageFormat::kRaw;
}

std::string UnusedVhdFooter(const std::uint8_t* tail, std::size_t tailLength,
                            std::uint64_t fileSize) {
  const std::uint8_t* footer = TailFooter(tail, tailLength);
  if (footer == nullptr || FitsTheFile(footer, fileSize)) return {};
  const std::uint32_t type = Big32(footer, kVhdDiskType);
  const std::string kind = type == kVhdFixed ? "fixed" : type == 3 ? "dynamic" : type == 4 ? "differencing" : "unknown type of";
  return "its last sector is the footer of a " + kind + " VHD of " +
         std::to_string(Big64(footer, kVhdCurrentSize)) + " bytes, which does not fit a file of " +
         std::to_string(fileSize) + " bytes; reading it as a raw image";
}

const char* ImageFormatName(ImageFormat format) noexcept {
  switch (format) {
    case ImageFormat::kEwf: return "EWF";
    case ImageFormat::kVmdk: return "VMDK";
    case ImageFormat::kVhd: return "VHD";
    case ImageFormat::kVhdx: return "VHDX";
    case ImageFormat::kQcow: return "QCOW";
    case ImageFormat::kRaw: break;
  }
  return "raw";
}

}  // namespace fatprobe
