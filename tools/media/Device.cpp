#include "Device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ReadErrorNote.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fatprobe {

IObject* HostDevice::QueryInterface(const char* name) {
  if (name == nullptr) return nullptr;
  if (*name == '*') ++name;
  if (*name == '1' || std::strcmp(name, "IStorageDevice") == 0) return this;
  return nullptr;
}

std::int32_t HostDevice::ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                                     std::uint64_t sectorCount, std::uint32_t sectorSize) {
  // Every product is checked before it is formed: sector numbers and counts
  // come from the disk and may be anything.
  if (buffer == nullptr || sectorSize == 0) return -1;
  if (sectorCount > sizeBytes_ / sectorSize) return -1;
  const std::uint64_t length = sectorCount * sectorSize;
  if (firstSector > (sizeBytes_ - length) / sectorSize) return -1;
  const std::uint64_t offset = firstSector * sectorSize;
  if (length > SIZE_MAX) return -1;
  if (length == 0) return 0;
  return ReadBytes(offset, static_cast<std::size_t>(length), buffer) ? 0 : -1;
}

bool SparseDevice::ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) {
  std::memset(out, 0, length);
  const std::uint32_t size = SectorSize();
  const std::uint64_t end = offset + length;
  for (auto it = sectors_.lower_bound(offset / size); it != sectors_.end(); ++it) {
    const std::uint64_t sectorStart = it->first * size;
    if (sectorStart >= end) break;
    const std::uint64_t from = std::max(sectorStart, offset);
    const std::uint64_t to = std::min<std::uint64_t>(sectorStart + it->second.size(), end);
    if (from < to)
      std::memcpy(out + (from - offset), it->second.data() + (from - sectorStart), to - from);
  }
  return true;
}

std::uint8_t* SparseDevice::Sector(std::uint64_t n) {
  std::vector<std::uint8_t>& bytes = sectors_[n];
  if (bytes.empty()) bytes.assign(SectorSize(), 0);
  return bytes.data();
}

bool WindowDevice::ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) {
  if (window_ != nullptr && offset >= windowOffset_ && length <= windowLength_ &&
      offset - windowOffset_ <= windowLength_ - length) {
    std::memcpy(out, window_ + (offset - windowOffset_), length);
    return true;
  }
  return base_.ReadBytes(offset, length, out);
}

// Windows opens its files and devices in WindowsDevice.cpp.
#if !defined(_WIN32)

namespace {

class FileDevice : public HostDevice {
 public:
  FileDevice(int fd, std::uint64_t size, std::uint32_t sectorSize, bool blockDevice)
      : HostDevice(size, sectorSize), fd_(fd), blockDevice_(blockDevice) {}
  ~FileDevice() override { ::close(fd_); }
  const char* GetClassName() override { return "FileDevice"; }
  std::string LastError() const override { return note_.Get(); }
  int Descriptor() const override { return fd_; }

  // A regular file tells its holes; a block device has none.
  std::vector<ByteRange> DataRanges(std::uint64_t offset, std::uint64_t length) override {
    if (blockDevice_) return HostDevice::DataRanges(offset, length);
    return FileDataRanges(fd_, offset, length);
  }
  void ExpectSequentialReads() override {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  // Every page a thread reads from a block device, and every page dropped,
  // takes the lock of the device's one page-cache mapping: past two threads
  // they queue on it and spend their time spinning in the kernel (a 4 GiB
  // loop device: 0.6 s with 2 threads, 2.2 s and 19 s of system time with
  // 15). Two threads keep the device busy while one of them analyses.
  unsigned ScanThreads() const override { return blockDevice_ ? 2 : 0; }
  // What a scan has read of a disk is dropped from the page cache, so that
  // a scan of a large disk leaves the cache to the files in use. An image
  // file keeps its pages: scanning it again reads it from memory.
  void Scanned(std::uint64_t offset, std::uint64_t length) override {
    if (blockDevice_)
      ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                      POSIX_FADV_DONTNEED);
  }

  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    while (length > 0) {
      const std::size_t chunk = std::min<std::size_t>(length, 1u << 30);
      const ssize_t got = ::pread(fd_, out, chunk, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        note_.Set(Lowered(std::strerror(errno)));
        return false;
      }
      if (got == 0) {  // the file ended early: it shrank while being read
        note_.Set("short read");
        return false;
      }
      offset += static_cast<std::uint64_t>(got);
      out += got;
      length -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  bool blockDevice_;
  ReadErrorNote note_;
};

// Why a file of this type cannot be analysed: only regular files and block
// devices can be read at any offset.
std::string UnreadableType(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  const char* kind = S_ISFIFO(mode)  ? "a FIFO or pipe"
                     : S_ISCHR(mode) ? "a character device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "of another type";
  return std::string("is ") + kind + ", not a regular file or block device";
}

}  // namespace

OpenResult OpenImage(const std::string& path, std::uint32_t sectorSize) {
  OpenResult result;
  // "-" is standard input, used only when it is a file or a block device.
  // Anything else is opened without blocking, so that a FIFO with no writer
  // is turned away by the type check below instead of stopping the open.
  const bool standardInput = path == "-";
  const int fd = standardInput ? ::fcntl(0, F_DUPFD_CLOEXEC, 0)
                               : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) result.failure = FailureKind::kNotFound;
    result.reason = Lowered(std::strerror(errno));
    return result;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.reason = Lowered(std::strerror(errno));
    ::close(fd);
    return result;
  }
  std::uint64_t size = 0;
  std::uint32_t ownSectorSize = 512;
  if (S_ISBLK(info.st_mode)) {
    std::uint64_t bytes = 0;
    int logical = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ::ioctl(fd, BLKSSZGET, &logical) != 0) {
      result.reason = "cannot ask the block device for its size: " +
                      Lowered(std::strerror(errno));
    } else {
      size = bytes;
      if (logical > 0) ownSectorSize = static_cast<std::uint32_t>(logical);
      result.blockDevice = true;
    }
  } else if (S_ISREG(info.st_mode)) {
    size = static_cast<std::uint64_t>(info.st_size);
  } else {
    result.reason = (standardInput ? "standard input " : "") + UnreadableType(info.st_mode);
    result.failure = FailureKind::kNotADisk;
  }
  // Reads wait for their data again: O_NONBLOCK was for the open alone.
  if (result.reason.empty() && !standardInput) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
      result.reason = Lowered(std::strerror(errno));
  }
  if (result.reason.empty() && size == 0) {
    result.reason = result.blockDevice ? "the device is empty" : "the file is empty";
    result.failure = FailureKind::kNotADisk;
  }
  if (!result.reason.empty()) {
    ::close(fd);
    return result;
  }
  const FileIdentity identity{static_cast<std::uint64_t>(info.st_dev),
                              static_cast<std::uint64_t>(info.st_ino)};
  if (standardInput) result.files.AddIdentity(identity);
  else result.files.AddFile(path, identity);
  result.device =
      std::make_unique<FileDevice>(fd, size, sectorSize != 0 ? sectorSize : ownSectorSize,
                                   result.blockDevice);
  return result;
}

#endif

}  // namespace fatprobe
