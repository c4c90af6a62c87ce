// A storage device for tests: serves bytes from memory, logs every read,
// and fails the reads a test chooses. Reads past the end fail.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <vector>

#include "IStorageDevice.h"

namespace kv::test {

struct ReadCall {
  std::uint64_t firstSector;
  std::uint64_t sectorCount;
  std::uint32_t sectorSize;
  bool operator==(const ReadCall&) const = default;
};

inline void PrintTo(const ReadCall& c, std::ostream* os) {
  *os << "{sector " << c.firstSector << ", count " << c.sectorCount << ", size " << c.sectorSize
      << "}";
}

class RecordingDevice : public IStorageDevice {
 public:
  // `image` holds the device's bytes; `sectorSize` is what GetSectorSize says.
  explicit RecordingDevice(std::vector<std::uint8_t> image, std::uint32_t sectorSize = 512);

  IObject* QueryInterface(const char*) override { return nullptr; }
  std::int32_t Release() override { return 0; }
  std::int32_t AddRef() override { return 0; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "RecordingDevice"; }
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                           std::uint64_t sectorCount, std::uint32_t sectorSize) override;
  std::int32_t ReservedOperation() override { return -1; }
  std::uint32_t GetSectorSize() override {
    ++sectorSizeQueries;
    return sectorSize_;
  }

  // Fails the n-th read (counting from 0) of this device.
  void FailRead(std::size_t n) { failing_.insert(n); }
  // Fails every read whose first sector is `sector`.
  void FailSector(std::uint64_t sector) { failingSectors_.insert(sector); }
  // Called at each read before it is served; may throw to test construction failures.
  std::function<void(const ReadCall&)> onRead;

  void SetSectorSize(std::uint32_t size) { sectorSize_ = size; }
  std::vector<std::uint8_t>& bytes() { return image_; }

  std::vector<ReadCall> reads;
  std::size_t sectorSizeQueries = 0;

 private:
  std::vector<std::uint8_t> image_;
  std::uint32_t sectorSize_;
  std::set<std::size_t> failing_;
  std::set<std::uint64_t> failingSectors_;
};

}  // namespace kv::test
