// Reads of any byte range from a device that takes only aligned reads. Raw
// disks and volumes on Windows read whole sectors of their own size, at
// offsets that are whole sectors, into buffers aligned in memory; the
// analyser asks for sectors of the size it names, into buffers of its own.
// A read is widened here to whole sectors of the device, made into an
// aligned buffer and the asked-for bytes copied out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace fatprobe {

// A block of memory aligned to `alignment` (a power of two); data() is null
// when it cannot be had.
class AlignedBuffer {
 public:
  AlignedBuffer(std::size_t size, std::size_t alignment) noexcept;
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The one kind of read a raw device allows: `length` bytes at `offset`,
// both whole multiples of the device's sector size, into a buffer aligned
// to RawBufferAlignment of that size.
using AlignedReadFn =
    std::function<bool(std::uint64_t offset, std::size_t length, std::uint8_t* buffer)>;

// Buffers for raw reads are aligned to a memory page at least, which meets
// what any disk adapter asks, and to the sector size when that is larger.
std::size_t RawBufferAlignment(std::uint32_t sectorSize) noexcept;

// At most this much is read through one bounce buffer at a time.
inline constexpr std::size_t kBounceBytes = 1u << 20;

// Reads `length` bytes at `offset` through `read`, whose unit is
// `sectorSize` (a power of two). The device's size must be a multiple of
// `sectorSize` and the range must lie inside it, so the widened range does
// too. A read that is already aligned in offset, length and buffer goes
// straight to `read`. False when a read fails or no buffer can be had.
bool ReadAligned(const AlignedReadFn& read, std::uint32_t sectorSize, std::uint64_t offset,
                 std::size_t length, std::uint8_t* out);

}  // namespace fatprobe
