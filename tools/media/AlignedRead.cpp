/*
 * Serves a byte range through a callback that takes only whole sectors, either directly or piece
 * by piece through one aligned bounce buffer that is freed on every way out.
 */
#include "AlignedRead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace fatprobe {

AlignedBuffer::AlignedBuffer(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) return;
#if defined(_WIN32)
  data_ = static_cast<std::uint8_t*>(_aligned_malloc(size, alignment));
#else
  void* memory = nullptr;
  if (posix_memalign(&memory, alignment, size) == 0) data_ = static_cast<std::uint8_t*>(memory);
#endif
  // Set only on success, so a null data() goes with a size() of 0.
  if (data_ != nullptr) size_ = size;
}

AlignedBuffer::~AlignedBuffer() {
#if defined(_WIN32)
  // Memory from _aligned_malloc must not go to std::free; both release calls accept null.
  _aligned_free(data_);
#else
  std::free(data_);
#endif
}

std::size_t RawBufferAlignment(std::uint32_t sectorSize) noexcept {
  return std::max<std::size_t>(4096, sectorSize);
}

bool ReadAligned(const AlignedReadFn& read, std::uint32_t sectorSize, std::uint64_t offset,
                 std::size_t length, std::uint8_t* out) {
  if (length == 0) return true;
  if (sectorSize == 0 || (sectorSize & (sectorSize - 1)) != 0) return false;
  const std::size_t alignment = RawBufferAlignment(sectorSize);
  if (offset % sectorSize == 0 && length % sectorSize == 0 &&
      reinterpret_cast<std::uintptr_t>(out) % alignment == 0)
    return read(offset, length, out);

  const std::uint64_t end = offset + length;
  const std::uint64_t first = offset - offset % sectorSize;
  // With 512-byte sectors, offset 700 and length 1000, end is 1700, first 512 and last 2048: one
  // read of 1536 bytes, copied from byte 188 of the buffer.
  const std::uint64_t last = end % sectorSize == 0 ? end : end - end % sectorSize + sectorSize;
  // The floor of one sector keeps the size above zero when a sector exceeds kBounceBytes.
  const std::size_t bounceBytes = static_cast<std::size_t>(std::min<std::uint64_t>(
      last - first, std::max<std::size_t>(kBounceBytes / sectorSize, 1) * sectorSize));
  AlignedBuffer bounce(bounceBytes, alignment);
  if (bounce.data() == nullptr) return false;
  for (std::uint64_t at = first; at < last;) {
    const std::size_t span = static_cast<std::size_t>(std::min<std::uint64_t>(bounceBytes, last - at));
    // Pieces copied before a failure stay in `out`, so its contents are only complete on true.
    if (!read(at, span, bounce.data())) return false;
    // The part of [at, at + span) that was asked for.
    const std::uint64_t from = std::max(at, offset);
    const std::uint64_t to = std::min(at + span, end);
    std::memcpy(out + (from - offset), bounce.data() + (from - at), static_cast<std::size_t>(to - from));
    at += span;
  }
  return true;
}

}  // namespace fatprobe
