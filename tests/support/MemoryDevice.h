// The host's device over bytes in memory, for tests, benchmarks and the fuzz
// target: one copy per read and one bounds rule.
//
// The bytes are the device's from sector `origin` on (0 unless set), in
// whatever sector size a read names: a read of `count` sectors of `size`
// bytes at `first` covers bytes [(first - origin) * size, + count * size).
// A read lies inside when that whole range does (computed without overflow)
// and its sector size is not 0. An inside read copies its bytes and succeeds.
// Any other read fails and leaves the buffer untouched, unless the device is
// told otherwise (SetOutsideReads).
//
// ReadSectors changes nothing in the device, so any number of threads may
// read at once, and it allocates nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "IStorageDevice.h"

namespace kv::test {

enum class OutsideReads {
  kFail,              // fails; the buffer is not written (the default)
  kFailAfterFilling,  // fails after writing the buffer as kZeros would
  kZeros,             // succeeds: the part inside the bytes is copied, the rest is 0
};

class MemoryDevice : public IStorageDevice {
 public:
  // A device that holds its own copy of `image`.
  explicit MemoryDevice(std::vector<std::uint8_t> image, std::uint32_t sectorSize = 512);
  // A device over `size` bytes at `bytes`, which it does not copy: they must
  // outlive it.
  MemoryDevice(const std::uint8_t* bytes, std::uint64_t size, std::uint32_t sectorSize = 512);
  MemoryDevice(const MemoryDevice&) = delete;
  MemoryDevice& operator=(const MemoryDevice&) = delete;
  // Tests own their devices and derive their own (recording, throwing) ones.
  virtual ~MemoryDevice() = default;

  // The analysis never calls the object contract on its device; these answer
  // as an uncounted object with no interfaces.
  IObject* QueryInterface(const char*) override { return nullptr; }
  std::int32_t Release() override { return 0; }
  std::int32_t AddRef() override { return 0; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "MemoryDevice"; }
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                           std::uint64_t sectorCount, std::uint32_t sectorSize) override;
  std::int32_t ReservedOperation() override { return -1; }
  std::uint32_t GetSectorSize() override { return sectorSize_; }

  void SetSectorSize(std::uint32_t size) { sectorSize_ = size; }
  void SetOrigin(std::uint64_t firstSector) { origin_ = firstSector; }
  void SetOutsideReads(OutsideReads rule) { outside_ = rule; }

  // The bytes of a device that holds its own copy, open to change between
  // analyses; empty for a device over bytes it does not hold.
  std::span<std::uint8_t> bytes() { return owned_; }
  std::uint64_t size() const { return bytes_.size(); }

 protected:
  // Writes `buffer` as an OutsideReads::kZeros device serves the read: what
  // lies inside the bytes, zeros for the rest. Writes nothing and gives
  // false for a read that names no buffer (sector size 0, or a length that
  // does not fit in 64 bits).
  bool FillAsZerosRead(std::uint8_t* buffer, std::uint64_t firstSector,
                       std::uint64_t sectorCount, std::uint32_t sectorSize) const;

 private:
  struct Placement {
    bool named;     // the read names a buffer: sector size not 0, length fits
    bool inside;    // the whole range lies inside the bytes
    std::uint64_t start;   // first byte of the read inside the bytes, or size()
    std::uint64_t length;  // bytes the caller's buffer holds
  };
  Placement Place(std::uint64_t firstSector, std::uint64_t sectorCount,
                  std::uint32_t sectorSize) const;
  void CopyAndZero(std::uint8_t* buffer, const Placement& read) const;

  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> bytes_;
  std::uint32_t sectorSize_;
  std::uint64_t origin_ = 0;
  OutsideReads outside_ = OutsideReads::kFail;
};

}  // namespace kv::test
