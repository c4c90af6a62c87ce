/*
 * Serves the analyser's sector reads from memory, a disk image or a disk device. A request arrives
 * as sector numbers in ReadSectors, which checks it against the device's size and turns it into
 * one byte range for ReadBytes, answered by each kind of device in its own way. OpenImage, with
 * one body for Windows and one for other systems, decides whether a path can be read, finds its
 * size and sector size, and hands the open handle to a FileDevice, which closes it. A refused open
 * leaves a reason and no device; a failed file read leaves its reason for LastError.
 */
#include "Device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fatprobe {

// One leading asterisk is skipped, then any name beginning with 1 is accepted as well as the full
// interface name. Null and all other names get null.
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
  // Dividing the size first keeps the product below from overflowing. With 1000 bytes and 512-byte
  // sectors the quotient is 1, so a count of 2 is refused and a partial sector at the end is out
  // of reach.
  if (sectorCount > sizeBytes_ / sectorSize) return -1;
  const std::uint64_t length = sectorCount * sectorSize;
  // The length is at most the size by now, so the subtraction cannot wrap. For one sector of those
  // 1000 bytes, (1000 - 512) / 512 is 0, and only sector 0 passes.
  if (firstSector > (sizeBytes_ - length) / sectorSize) return -1;
  const std::uint64_t offset = firstSector * sectorSize;
  // Matters where size_t has 32 bits: the cast below would cut a longer length short.
  if (length > SIZE_MAX) return -1;
  if (length == 0) return 0;
  return ReadBytes(offset, static_cast<std::size_t>(length), buffer) ? 0 : -1;
}

// Sectors that were never stored read as zeros: the output is cleared first, then the stored
// sectors that overlap the range are laid over it.
bool SparseDevice::ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) {
  std::memset(out, 0, length);
  const std::uint32_t size = SectorSize();
  const std::uint64_t end = offset + length;
  // Starts at the sector that holds the first byte, since the range may begin inside it. With
  // 512-byte sectors, offset 700 and length 600, sector 1 gives 324 bytes from its byte 188 and
  // sector 2 gives the other 276.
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

// Creates the sector, filled with zeros, on first use. The pointer leads into the stored bytes, so
// writing through it changes what later reads return.
std::uint8_t* SparseDevice::Sector(std::uint64_t n) {
  std::vector<std::uint8_t>& bytes = sectors_[n];
  if (bytes.empty()) bytes.assign(SectorSize(), 0);
  return bytes.data();
}

// Answers from the window only when the whole range lies in it; a range that is partly outside
// goes to the base device in full. Checking the length before the subtraction keeps it from
// wrapping: in a window of 500 bytes at 1000, 300 bytes from 1200 fit (200 <= 200), but 301 do
// not.
bool WindowDevice::ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) {
  if (window_ != nullptr && offset >= windowOffset_ && length <= windowLength_ &&
      offset - windowOffset_ <= windowLength_ - length) {
    std::memcpy(out, window_ + (offset - windowOffset_), length);
    return true;
  }
  return base_.ReadBytes(offset, length, out);
}

namespace {

// The reason of the last failed read, kept for the message that reports it.
class ReadErrorNote {
 public:
  void Set(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
  }
  // Returns a copy made under the lock, so a read failing on another thread cannot change the text
  // while the caller uses it.
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Lowers the first letter so that a system message can follow a colon, unless the second character
// sorts at or before Z. "Permission denied" becomes "permission denied", while "I/O error" keeps
// its capital.
std::string Lowered(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

#if defined(_WIN32)

namespace {

// The common codes get the wording that the other systems' messages have after Lowered. For the
// rest the system's text is used without its closing full stop and line break, or "error N" when
// there is none.
std::string WindowsReason(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return "permission denied";
    default:
      break;
  }
  char text[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                 text, sizeof text, nullptr);
  std::string reason(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.'))
    reason.pop_back();
  return reason.empty() ? "error " + std::to_string(code) : Lowered(reason);
}

class FileDevice : public HostDevice {
 public:
  FileDevice(HANDLE handle, std::uint64_t size, std::uint32_t sectorSize)
      : HostDevice(size, sectorSize), handle_(handle) {}
  ~FileDevice() override { CloseHandle(handle_); }
  const char* GetClassName() override { return "FileDevice"; }
  std::string LastError() const override { return note_.Get(); }

  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    while (length > 0) {
      // ReadFile takes a 32-bit length, so longer reads go in pieces of at most 1 GiB.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
      // Each read names its own offset and so does not depend on a file position shared between
      // threads. An offset of 5 GiB splits into 0x40000000 and a high part of 1.
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD got = 0;
      if (!ReadFile(handle_, out, chunk, &got, &at)) {
        const DWORD code = GetLastError();
        note_.Set(code == ERROR_HANDLE_EOF ? "short read" : WindowsReason(code));
        return false;
      }
      // Without this exit a read that makes no progress would loop for ever.
      if (got == 0) {
        note_.Set("short read");
        return false;
      }
      offset += got;
      out += got;
      length -= got;
    }
    return true;
  }

 private:
  HANDLE handle_;
  ReadErrorNote note_;
};

}  // namespace

OpenResult OpenImage(const std::string& path, std::uint32_t sectorSize) {
  OpenResult result;
  // Asked first because opening a directory this way fails with an access error, which would be
  // reported as "permission denied".
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    result.reason = "is a directory";
    return result;
  }
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    result.reason = WindowsReason(GetLastError());
    return result;
  }
  std::uint64_t size = 0;
  std::uint32_t ownSectorSize = 512;
  LARGE_INTEGER fileSize{};
  if (GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &fileSize)) {
    size = static_cast<std::uint64_t>(fileSize.QuadPart);
  } else {
    // A physical drive or volume (\\.\PhysicalDrive0) has no file size; its
    // geometry gives the size and the sector size.
    DISK_GEOMETRY_EX geometry{};
    DWORD got = 0;
    if (!DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry,
                         sizeof geometry, &got, nullptr)) {
      result.reason = "not a disk image or disk device";
      CloseHandle(handle);
      return result;
    }
    size = static_cast<std::uint64_t>(geometry.DiskSize.QuadPart);
    ownSectorSize = geometry.Geometry.BytesPerSector;
    result.blockDevice = true;
  }
  if (size == 0) {
    result.reason = "the file is empty";
    CloseHandle(handle);
    return result;
  }
  // From here the device owns the handle; the exits above close it themselves. A sector size of 0
  // from the caller means the source's own: 512 for a file, the geometry's for a drive.
  result.device = std::make_unique<FileDevice>(handle, size, sectorSize != 0 ? sectorSize
                                                                             : ownSectorSize);
  return result;
}

#else

namespace {

class FileDevice : public HostDevice {
 public:
  FileDevice(int fd, std::uint64_t size, std::uint32_t sectorSize)
      : HostDevice(size, sectorSize), fd_(fd) {}
  ~FileDevice() override { ::close(fd_); }
  const char* GetClassName() override { return "FileDevice"; }
  std::string LastError() const override { return note_.Get(); }

  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    while (length > 0) {
      const std::size_t chunk = std::min<std::size_t>(length, 1u << 30);
      // pread takes the offset with the call and leaves the file position alone, so threads can
      // share the descriptor. It may return less than asked; the loop fetches the rest.
      const ssize_t got = ::pread(fd_, out, chunk, static_cast<off_t>(offset));
      if (got < 0) {
        // A signal came before any data: nothing was read, so the same piece is asked for again.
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
  // Completes a sentence that may start with "standard input", as in "standard input is a FIFO or
  // pipe, not a regular file or block device".
  return std::string("is ") + kind + ", not a regular file or block device";
}

}  // namespace

OpenResult OpenImage(const std::string& path, std::uint32_t sectorSize) {
  OpenResult result;
  // "-" is standard input, used only when it is a file or a block device.
  // Anything else is opened without blocking, so that a FIFO with no writer
  // is turned away by the type check below instead of stopping the open.
  const bool standardInput = path == "-";
  // Standard input is duplicated so that FileDevice can close its descriptor without closing
  // descriptor 0.
  const int fd = standardInput ? ::fcntl(0, F_DUPFD_CLOEXEC, 0)
                               : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    result.reason = Lowered(std::strerror(errno));
    return result;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // The reason is taken before close, which may change errno.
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
  }
  // Reads wait for their data again: O_NONBLOCK was for the open alone.
  if (result.reason.empty() && !standardInput) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
      result.reason = Lowered(std::strerror(errno));
  }
  if (result.reason.empty() && size == 0)
    result.reason = result.blockDevice ? "the device is empty" : "the file is empty";
  // Every failure after fstat ends here, so the descriptor is closed in one place.
  if (!result.reason.empty()) {
    ::close(fd);
    return result;
  }
  result.device =
      std::make_unique<FileDevice>(fd, size, sectorSize != 0 ? sectorSize : ownSectorSize);
  return result;
}

#endif

}  // namespace fatprobe
