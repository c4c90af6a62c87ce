// Devices that break the habits of a well-behaved one, to show which of its
// answers the analysis relies on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "RecordingDevice.h"

namespace kv::test {

// Answers GetSectorSize by how many reads it has served so far: before the
// n-th read (counting from 0) it answers answers[n], after the last entry
// the last one.
class SizeChangingDevice : public RecordingDevice {
 public:
  SizeChangingDevice(std::vector<std::uint8_t> image, std::vector<std::uint32_t> answers)
      : RecordingDevice(std::move(image)), answers_(std::move(answers)) {}
  std::uint32_t GetSectorSize() override {
    ++sectorSizeQueries;
    return answers_[std::min(reads.size(), answers_.size() - 1)];
  }

 private:
  std::vector<std::uint32_t> answers_;
};

// Fills the buffer as a good read would and still reports failure for the
// reads a test chooses, so that a caller that looks at the buffer after a
// failed read finds the bytes there.
class FillsThenFailsDevice : public RecordingDevice {
 public:
  using RecordingDevice::RecordingDevice;
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                           std::uint64_t sectorCount, std::uint32_t sectorSize) override {
    const std::size_t index = reads.size();
    const std::int32_t status =
        RecordingDevice::ReadSectors(buffer, firstSector, sectorCount, sectorSize);
    if (failing_.count(index) != 0 || failingSectors_.count(firstSector) != 0) return -1;
    return status;
  }
  // Fills, then fails, the n-th read (counting from 0).
  void FillThenFailRead(std::size_t n) { failing_.insert(n); }
  // Fills, then fails, every read whose first sector is `sector`.
  void FillThenFailSector(std::uint64_t sector) { failingSectors_.insert(sector); }

 private:
  std::set<std::size_t> failing_;
  std::set<std::uint64_t> failingSectors_;
};

// A device of 2^64 sectors of 512 bytes that holds only the sectors a test
// puts on it; every other sector reads as zeros. Logs every read.
class SparseDevice : public IStorageDevice {
 public:
  IObject* QueryInterface(const char*) override { return nullptr; }
  std::int32_t Release() override { return 0; }
  std::int32_t AddRef() override { return 0; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "SparseDevice"; }
  std::int32_t ReservedOperation() override { return -1; }
  std::uint32_t GetSectorSize() override { return 512; }
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                           std::uint64_t sectorCount, std::uint32_t sectorSize) override {
    reads.push_back({firstSector, sectorCount, sectorSize});
    if (sectorSize != 512) return -1;
    for (std::uint64_t i = 0; i < sectorCount; ++i) {
      const auto it = sectors_.find(firstSector + i);
      std::uint8_t* out = buffer + i * 512;
      if (it == sectors_.end()) std::memset(out, 0, 512);
      else std::memcpy(out, it->second.data(), 512);
    }
    return 0;
  }
  // Writes `length` bytes at byte `offset` of sector `sector`.
  void Put(std::uint64_t sector, std::size_t offset, const void* data, std::size_t length) {
    std::vector<std::uint8_t>& bytes = sectors_[sector];
    bytes.resize(512);
    std::memcpy(bytes.data() + offset, data, length);
  }

  std::vector<ReadCall> reads;

 private:
  std::map<std::uint64_t, std::vector<std::uint8_t>> sectors_;
};

}  // namespace kv::test
