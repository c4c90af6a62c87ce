// A storage device for tests: a MemoryDevice that logs every read and every
// sector-size question, and fails the reads a test chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <vector>

#include "MemoryDevice.h"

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

class RecordingDevice : public MemoryDevice {
 public:
  // `image` holds the device's bytes; `sectorSize` is what GetSectorSize says.
  explicit RecordingDevice(std::vector<std::uint8_t> image, std::uint32_t sectorSize = 512)
      : MemoryDevice(std::move(image), sectorSize) {}

  const char* GetClassName() override { return "RecordingDevice"; }
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                           std::uint64_t sectorCount, std::uint32_t sectorSize) override;
  std::uint32_t GetSectorSize() override {
    ++sectorSizeQueries;
    return MemoryDevice::GetSectorSize();
  }

  // Fails the n-th read (counting from 0) of this device.
  void FailRead(std::size_t n) { failing_.insert(n); }
  // Fails every read whose first sector is `sector`.
  void FailSector(std::uint64_t sector) { failingSectors_.insert(sector); }
  // When set, a read failed by FailRead or FailSector first fills the buffer
  // as the read would have (zeros where the bytes end), so that a caller
  // that uses the bytes of a failed read is seen to. Off: the buffer is not
  // written.
  bool fillFailedReads = false;
  // Called at each read before it is served; may throw to test construction failures.
  std::function<void(const ReadCall&)> onRead;

  std::vector<ReadCall> reads;
  std::size_t sectorSizeQueries = 0;

 private:
  std::set<std::size_t> failing_;
  std::set<std::uint64_t> failingSectors_;
};

}  // namespace kv::test
