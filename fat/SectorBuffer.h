// Buffers for the reads of one analysis.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "BiosParameterBlock.h"

namespace kv {

// Room for one read: held in place (on the analysing thread's stack) when
// it needs at most kInlineBytes, which covers 512-byte and 4 KiB sectors and
// clusters of up to 4 KiB, and on the heap otherwise. An analysis makes one
// per buffer it needs, so that it allocates nothing for the usual sizes; the
// room in place is 64-byte aligned, so that a read copies into it at the
// same speed in every process and on every call.
class SectorStorage {
 public:
  static constexpr std::size_t kInlineBytes = 4096;

  SectorStorage() noexcept {}
  SectorStorage(const SectorStorage&) = delete;
  SectorStorage& operator=(const SectorStorage&) = delete;

  // A buffer of `size` bytes, not cleared; valid until the next call or the
  // end of the storage. Throws std::bad_alloc when a buffer above
  // kInlineBytes cannot be allocated.
  std::uint8_t* Get(std::size_t size) {
    if (size <= kInlineBytes) return inPlace_;
    heap_.reset(new std::uint8_t[size]);
    return heap_.get();
  }

 private:
  alignas(64) std::uint8_t inPlace_[kInlineBytes];
  std::unique_ptr<std::uint8_t[]> heap_;
};

// Every buffer the analysis reads one sector into holds at least one boot
// sector, so a device that reports fewer than 512 bytes per sector can never
// make the boot-sector fields or the UDF fields read past the buffer: the
// bytes the device does not fill stay zero. The buffer is cleared, so that a
// device that claims a read it did not make hands the analysis zeros, never
// the bytes of an earlier analysis.
inline std::uint8_t* SectorBuffer(SectorStorage& storage, std::uint32_t sectorSize) {
  const std::size_t size = std::max<std::size_t>(sectorSize, boot::kBootSectorSize);
  std::uint8_t* buffer = storage.Get(size);
  std::memset(buffer, 0, size);
  return buffer;
}

}  // namespace kv
