// The host's device over bytes in memory, for the benchmarks: one copy per
// read, reads past the end (or whose range overflows) fail. 512-byte sectors.
#pragma once

#include <cstdint>
#include <cstring>

#include "IStorageDevice.h"

namespace kv::bench {

class MemoryDevice final : public IStorageDevice {
 public:
  MemoryDevice(const std::uint8_t* bytes, std::uint64_t size) : bytes_(bytes), size_(size) {}

  IObject* QueryInterface(const char*) override { return nullptr; }
  std::int32_t Release() override { return 0; }
  std::int32_t AddRef() override { return 0; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "MemoryDevice"; }
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                           std::uint64_t sectorCount, std::uint32_t sectorSize) override {
    std::uint64_t offset = 0, length = 0, end = 0;
    if (__builtin_mul_overflow(firstSector, sectorSize, &offset) ||
        __builtin_mul_overflow(sectorCount, sectorSize, &length) ||
        __builtin_add_overflow(offset, length, &end) || end > size_)
      return -1;
    std::memcpy(buffer, bytes_ + offset, length);
    return 0;
  }
  std::int32_t ReservedOperation() override { return -1; }
  std::uint32_t GetSectorSize() override { return 512; }

 private:
  const std::uint8_t* bytes_;
  std::uint64_t size_;
};

}  // namespace kv::bench
