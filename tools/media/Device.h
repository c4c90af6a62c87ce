// The devices fatprobe hands to the analyser module: a disk image file or a
// block device opened read-only, an in-memory disk, and a window of memory
// over another device. All of them read whole sectors only: a read that
// reaches past the end, comes back short or meets an I/O error fails with a
// negative status and never hands out stale bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <KvFatAnalyser.h>

#include "DataExtents.h"
#include "Evidence.h"
#include "FailureKind.h"
#include "ImageFiles.h"

namespace fatprobe {

// A sector size fatprobe reads in: a power of two from 512 to 65536 bytes.
inline bool IsSoundSectorSize(std::uint64_t size) noexcept {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// IStorageDevice over a byte reader. The object lives on the host's side
// (stack or owned by a unique_ptr), so AddRef and Release count nothing.
//
// ReadSectors(buffer, first, count, size) reads bytes [first * size,
// (first + count) * size): sectors are numbered in the unit the caller
// names, so a caller that reads in the volume's own sector size gets the
// sectors of that size, counted from the start of the device.
class HostDevice : public IStorageDevice {
 public:
  HostDevice(std::uint64_t sizeBytes, std::uint32_t sectorSize) noexcept
      : sizeBytes_(sizeBytes), sectorSize_(sectorSize) {}
  virtual ~HostDevice() = default;
  HostDevice(const HostDevice&) = delete;
  HostDevice& operator=(const HostDevice&) = delete;

  IObject* QueryInterface(const char* name) override;
  std::int32_t Release() override { return 0; }
  std::int32_t AddRef() override { return 0; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "HostDevice"; }
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                           std::uint64_t sectorCount, std::uint32_t sectorSize) final;
  std::int32_t ReservedOperation() override { return -1; }
  std::uint32_t GetSectorSize() override { return sectorSize_; }

  // All `length` bytes at `offset`, or false. The range lies inside the
  // device (callers check); implementations may be called from any thread.
  virtual bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) = 0;

  std::uint64_t SizeBytes() const noexcept { return sizeBytes_; }
  std::uint32_t SectorSize() const noexcept { return sectorSize_; }
  std::uint64_t SectorCount() const noexcept { return sizeBytes_ / sectorSize_; }
  void SetSectorSize(std::uint32_t size) noexcept { sectorSize_ = size; }
  // The parts of [offset, offset + length) that hold data, in order; the
  // rest reads as zeros (the holes of a sparse file). A device that cannot
  // tell answers the whole range.
  virtual std::vector<ByteRange> DataRanges(std::uint64_t offset, std::uint64_t length) {
    return {{offset, length}};
  }
  // Hints from a scan that reads the device once from start to end: read
  // ahead, and forget [offset, offset + length) once it has been scanned.
  // Neither changes what any read returns.
  virtual void ExpectSequentialReads() {}
  virtual void Scanned(std::uint64_t /*offset*/, std::uint64_t /*length*/) {}
  // How many threads a scan of this device should read with when the user
  // names no number; 0: one per core.
  virtual unsigned ScanThreads() const { return 0; }
  // True when reads are served one at a time, whatever the threads asking.
  virtual bool SerialisesReads() const { return false; }
  // Why the last failed read failed ("Input/output error", "short read"),
  // for messages; empty when no read failed or the device cannot tell.
  virtual std::string LastError() const { return {}; }
  // The digests and case metadata a container recorded; empty for others.
  virtual Evidence StoredEvidence() const { return {}; }
  // The open descriptor of a raw file or block device, read as it is (a
  // POSIX build); -1 for anything else. Reads of it never depend on its
  // offset, so a reader of the descriptor may move it.
  virtual int Descriptor() const { return -1; }

  // Reads one or more whole sectors of the device's own size; false past
  // the end or on a failed read.
  bool ReadDeviceSectors(std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
    return ReadSectors(out, first, count, sectorSize_) >= 0;
  }

 private:
  std::uint64_t sizeBytes_;
  std::uint32_t sectorSize_;
};

// What opening an image gives: the device, or the reason it cannot be used.
struct OpenResult {
  std::unique_ptr<HostDevice> device;
  std::string reason;  // "no such file or directory", "is a directory", ...
  FailureKind failure = FailureKind::kUnreadable;  // the kind of `reason`
  bool blockDevice = false;
  std::string format;  // the container read through ("EWF", "split raw"); empty for raw
  std::vector<std::string> segments;  // a split raw image's segment files, in order
  std::string note;    // one line on how the image is read, for the user
  bool sectorSizeRecorded = false;  // the container gave the sector size
  ImageFiles files;  // every file the device reads, and the sets it was read as
};

// Opens `path` (UTF-8) read-only: a regular file (512-byte sectors) or a
// block device (its logical sector size), on Windows a raw disk or volume
// such as \\.\PhysicalDrive1 or \\.\E: (whose reads are then widened to
// its own sectors). `sectorSize` other than 0 overrides the device's own.
// Never opens for writing.
OpenResult OpenImage(const std::string& path, std::uint32_t sectorSize);

// A disk held in memory sector by sector; sectors never written read as
// zeros, so a large disk with little on it costs little memory.
class SparseDevice : public HostDevice {
 public:
  SparseDevice(std::uint64_t sectorCount, std::uint32_t sectorSize)
      : HostDevice(sectorCount * sectorSize, sectorSize) {}
  const char* GetClassName() override { return "SparseDevice"; }
  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override;

  // The bytes of sector `n`, created zero-filled on first use.
  std::uint8_t* Sector(std::uint64_t n);

 private:
  std::map<std::uint64_t, std::vector<std::uint8_t>> sectors_;
};

// A window of bytes already read from `base`: reads that fall inside it are
// served from memory, the others go to `base`. Both give the same bytes, so
// the window changes only the cost of a read.
class WindowDevice : public HostDevice {
 public:
  explicit WindowDevice(HostDevice& base)
      : HostDevice(base.SizeBytes(), base.SectorSize()), base_(base) {}
  const char* GetClassName() override { return "WindowDevice"; }
  void SetWindow(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) noexcept {
    windowOffset_ = offset;
    window_ = bytes;
    windowLength_ = length;
  }
  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override;

 private:
  HostDevice& base_;
  std::uint64_t windowOffset_ = 0;
  const std::uint8_t* window_ = nullptr;
  std::size_t windowLength_ = 0;
};

}  // namespace fatprobe
