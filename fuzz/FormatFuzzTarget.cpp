// Fuzz target: the image-format sniffer on a file's first and last bytes.
// The file is held in memory: its size, bytes at its head and bytes at its
// end, zeros between. It is sniffed as fatprobe sniffs an image file
// (SniffImageFile reads its first and last kSniffLength bytes), and the
// head and tail bytes are sniffed once more from buffers of their own
// length, whole and cut to kSniffLength, with the unused-footer note asked
// too. What must hold: no read outside the file or a buffer (the file
// traps, ASan sees the buffers), a decision that is one of the known
// formats or raw, a note only for a raw file, and the same decision
// whether the sniffer is handed more bytes than it looks at or exactly
// those.
//
// Input layout (little-endian):
//   bytes 0-7  the file's size in bytes; 0: the head and tail bytes' total.
//              At most 2^62.
//   bytes 8-9  how many of the bytes that follow lie at the file's head
//   the rest   the head bytes, then the bytes that end the file (the last
//              of them is the file's last byte; any beyond the file's
//              start are cut off). Where head and tail overlap, the tail
//              is read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "Device.h"
#include "formats/DiskImage.h"
#include "formats/ImageFormat.h"

namespace {

using namespace fatprobe;

constexpr std::size_t kHeaderSize = 10;
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 62;

[[noreturn]] void Fail(const std::string& problem) {
  std::fprintf(stderr, "format fuzz: %s\n", problem.c_str());
  __builtin_trap();
}

// The file: `head` from byte 0, `tail` ending at its last byte.
class SparseFile final : public HostDevice {
 public:
  SparseFile(std::uint64_t size, const std::uint8_t* head, std::size_t headLength,
             const std::uint8_t* tail, std::size_t tailLength)
      : HostDevice(size, 512), head_(head), headLength_(headLength), tail_(tail),
        tailLength_(tailLength) {}
  const char* GetClassName() override { return "SparseFile"; }

  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    if (offset > SizeBytes() || length > SizeBytes() - offset)
      Fail("read outside the file: " + std::to_string(offset) + "+" + std::to_string(length));
    for (std::size_t i = 0; i < length; ++i) out[i] = ByteAt(offset + i);
    return true;
  }

 private:
  std::uint8_t ByteAt(std::uint64_t at) const {
    const std::uint64_t fromEnd = SizeBytes() - at;  // 1 for the last byte
    if (fromEnd <= tailLength_) return tail_[tailLength_ - fromEnd];
    return at < headLength_ ? head_[at] : 0;
  }

  const std::uint8_t* head_;
  std::size_t headLength_;
  const std::uint8_t* tail_;
  std::size_t tailLength_;
};

bool IsKnown(ImageFormat format) {
  switch (format) {
    case ImageFormat::kRaw:
    case ImageFormat::kEwf:
    case ImageFormat::kVmdk:
    case ImageFormat::kVhd:
    case ImageFormat::kVhdx:
    case ImageFormat::kQcow:
    case ImageFormat::kVdi:
    case ImageFormat::kAff:
    case ImageFormat::kAff4:
    case ImageFormat::kDmg:
    case ImageFormat::kGzip:
    case ImageFormat::kXz:
    case ImageFormat::kZstd:
    case ImageFormat::kBzip2:
      return true;
  }
  return false;
}

void ExpectKnown(ImageFormat format, const char* where) {
  if (!IsKnown(format))
    Fail(std::string(where) + ": no known format (" +
         std::to_string(static_cast<int>(format)) + ")");
  const std::string name = ImageFormatName(format);
  static const char* const kNames[] = {"raw", "EWF",  "VMDK", "VHD", "VHDX", "QCOW", "VDI",
                                      "AFF", "AFF4", "DMG",  "gzip", "xz", "zstd", "bzip2"};
  if (std::none_of(std::begin(kNames), std::end(kNames),
                   [&](const char* known) { return name == known; }))
    Fail(std::string(where) + ": format named '" + name + "'");
}

// `bytes` in a heap block of exactly their length, so that ASan sees a
// read past them.
std::unique_ptr<std::uint8_t[]> Exact(const std::uint8_t* bytes, std::size_t length) {
  auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(length, 1));
  if (length > 0) std::memcpy(copy.get(), bytes, length);
  return copy;
}

std::uint64_t Little(const std::uint8_t* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = n; i-- > 0;) value = (value << 8) | p[i];
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderSize) return 0;
  const std::size_t rest = size - kHeaderSize;
  const std::size_t headLength = std::min<std::size_t>(Little(data + 8, 2), rest);
  const std::size_t tailLength = rest - headLength;
  const auto head = Exact(data + kHeaderSize, headLength);
  const auto tail = Exact(data + kHeaderSize + headLength, tailLength);
  std::uint64_t fileSize = Little(data, 8);
  if (fileSize == 0) fileSize = rest;
  fileSize = std::min(fileSize, kMaxFileBytes);

  // The file as fatprobe sniffs it; its reads never fail here.
  SparseFile file(fileSize, head.get(), headLength, tail.get(), tailLength);
  SniffedFile sniffed;
  if (!SniffImageFile(file, sniffed)) Fail("an image file that reads was not sniffed");
  ExpectKnown(sniffed.format, "file");
  if (sniffed.format != ImageFormat::kRaw && !sniffed.unusedVhdFooter.empty())
    Fail("a VHD footer said unused in a file sniffed as " +
         std::string(ImageFormatName(sniffed.format)));

  // The head and tail bytes as buffers of their own lengths, which may
  // differ: whole, and cut to the bytes the sniffer looks at.
  const ImageFormat whole =
      SniffImageFormat(head.get(), headLength, tail.get(), tailLength, fileSize);
  ExpectKnown(whole, "buffers");
  UnusedVhdFooter(tail.get(), tailLength, fileSize);
  const std::size_t headCut = std::min(headLength, kSniffLength);
  const std::size_t tailCut = std::min(tailLength, kSniffLength);
  const auto headBytes = Exact(head.get(), headCut);
  const auto tailBytes = Exact(tail.get() + (tailLength - tailCut), tailCut);
  const ImageFormat cut =
      SniffImageFormat(headBytes.get(), headCut, tailBytes.get(), tailCut, fileSize);
  if (cut != whole)
    Fail(std::string("more bytes than the sniffer looks at changed its decision: ") +
         ImageFormatName(whole) + " from all, " + ImageFormatName(cut) + " from the first and last " +
         std::to_string(kSniffLength));
  return 0;
}
