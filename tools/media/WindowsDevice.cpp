// Disk image files and raw disks and volumes on Windows. Paths arrive as
// UTF-8 and are opened by their UTF-16 names. A raw disk (\\.\PhysicalDrive0)
// or volume (\\.\C:) reads only whole sectors of its own size into aligned
// buffers; its size and sector size come from its device controls.
#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <string>

#include "AlignedRead.h"
#include "WideText.h"
#include "Device.h"
#include "DevicePath.h"
#include "DiskIoctl.h"
#include "ReadErrorNote.h"

namespace fatprobe {

namespace {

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
      return Lowered(SystemMessage(code));
  }
}

class FileDevice : public HostDevice {
 public:
  // `rawSectorSize` is 0 for a file, else the sector size every read of
  // the device must be aligned to.
  FileDevice(HANDLE handle, std::uint64_t size, std::uint32_t sectorSize,
             std::uint32_t rawSectorSize)
      : HostDevice(size, sectorSize), handle_(handle), rawSectorSize_(rawSectorSize) {}
  ~FileDevice() override { CloseHandle(handle_); }
  const char* GetClassName() override { return "FileDevice"; }
  std::string LastError() const override { return note_.Get(); }

  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    if (rawSectorSize_ == 0) return ReadAt(offset, length, out);
    bool readFailed = false;
    const bool done = ReadAligned(
        [this, &readFailed](std::uint64_t at, std::size_t bytes, std::uint8_t* buffer) {
          readFailed = !ReadAt(at, bytes, buffer);
          return !readFailed;
        },
        rawSectorSize_, offset, length, out);
    if (!done && !readFailed) note_.Set("no memory for an aligned read buffer");
    return done;
  }

 private:
  // Reads chunks of 1 GiB at most: a whole number of sectors of any size,
  // so a raw device's reads stay aligned.
  bool ReadAt(std::uint64_t offset, std::size_t length, std::uint8_t* out) {
    while (length > 0) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD got = 0;
      if (!ReadFile(handle_, out, chunk, &got, &at)) {
        const DWORD code = GetLastError();
        note_.Set(code == ERROR_HANDLE_EOF ? "short read" : WindowsReason(code));
        return false;
      }
      if (got == 0 || (rawSectorSize_ != 0 && got % rawSectorSize_ != 0)) {
        note_.Set("short read");
        return false;
      }
      offset += got;
      out += got;
      length -= got;
    }
    return true;
  }

  HANDLE handle_;
  std::uint32_t rawSectorSize_;
  ReadErrorNote note_;
};

// The size and sector size of a raw disk or volume; false, with the
// system's reason, when the device answers none of the controls that give
// its size (a card reader without a card).
bool SizeRawDevice(HANDLE handle, std::uint64_t& size, std::uint32_t& sectorSize,
                   std::string& reason) {
  const RawDeviceFacts facts = AskRawDevice(handle);
  if (facts.logicalSectorBytes && IsSoundSectorSize(*facts.logicalSectorBytes))
    sectorSize = *facts.logicalSectorBytes;
  else if (facts.geometrySectorBytes && IsSoundSectorSize(*facts.geometrySectorBytes))
    sectorSize = *facts.geometrySectorBytes;
  else
    sectorSize = 512;
  // The geometry's size is that of the whole disk even on a volume's
  // handle, so it serves only where the length is not answered.
  if (facts.lengthBytes) {
    size = *facts.lengthBytes;
  } else if (facts.diskBytes) {
    size = *facts.diskBytes;
  } else {
    reason = "cannot ask the device for its size: " + WindowsReason(facts.lengthError);
    return false;
  }
  size -= size % sectorSize;
  return true;
}

}  // namespace

OpenResult OpenImage(const std::string& path, std::uint32_t sectorSize) {
  OpenResult result;
  const std::wstring name = WideFromUtf8(path);
  const bool raw = NamesRawDevice(path);
  if (!raw) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      result.reason = "is a directory";
      result.failure = FailureKind::kNotADisk;
      return result;
    }
  }
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      result.failure = FailureKind::kNotFound;
    result.reason = WindowsReason(error);
    return result;
  }
  std::uint64_t size = 0;
  std::uint32_t ownSectorSize = 512;
  std::uint32_t rawSectorSize = 0;
  LARGE_INTEGER fileSize{};
  std::string deviceReason;
  if (raw && SizeRawDevice(handle, size, ownSectorSize, deviceReason)) {
    rawSectorSize = ownSectorSize;
    result.blockDevice = true;
  } else if (GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &fileSize)) {
    // Also a file named through the device namespace
    // (\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1\disk.img).
    size = static_cast<std::uint64_t>(fileSize.QuadPart);
  } else {
    result.reason = raw ? deviceReason : "not a disk image or disk device";
    if (!raw) result.failure = FailureKind::kNotADisk;
  }
  if (result.reason.empty() && size == 0) {
    result.reason = result.blockDevice ? "the device is empty" : "the file is empty";
    result.failure = FailureKind::kNotADisk;
  }
  if (!result.reason.empty()) {
    CloseHandle(handle);
    return result;
  }
  result.device = std::make_unique<FileDevice>(
      handle, size, sectorSize != 0 ? sectorSize : ownSectorSize, rawSectorSize);
  if (!raw) result.files.AddFile(path);
  return result;
}

}  // namespace fatprobe

#endif
