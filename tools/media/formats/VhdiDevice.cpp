// VHD and VHDX virtual disks through libvhdi: fixed and dynamic disks.
// VHDX records the disk's logical sector size; VHD disks have 512-byte
// sectors.
#include <memory>

#include "formats/VhdiLibrary.h"
#include "formats/FormatDevices.h"
#include "formats/LibraryDevice.h"

namespace fatprobe {
namespace {

// libvhdi's functions. OpenVhdiImage loads them before anything else here runs.
const VhdiLibrary& Vhdi() {
  std::string unused;
  return *LoadVhdiLibrary(unused);
}

std::string VhdiError(libvhdi_error_t*& error) {
  return TakeLibraryError(error, Vhdi().libvhdi_error_backtrace_sprint, Vhdi().libvhdi_error_free);
}

class VhdiDevice final : public LibraryDevice {
 public:
  VhdiDevice(libvhdi_file_t* file, std::uint64_t size, std::uint32_t sectorSize)
      : LibraryDevice(size, sectorSize), file_(file) {}
  ~VhdiDevice() override {
    Vhdi().libvhdi_file_close(file_, nullptr);
    Vhdi().libvhdi_file_free(&file_, nullptr);
  }
  const char* GetClassName() override { return "VhdiDevice"; }

 protected:
  long long ReadAt(std::uint64_t offset, std::size_t length, std::uint8_t* out,
                   std::string& reason) override {
    libvhdi_error_t* error = nullptr;
    const ssize_t got = Vhdi().libvhdi_file_read_buffer_at_offset(file_, out, length,
                                                           static_cast<off64_t>(offset), &error);
    if (got < 0) reason = VhdiError(error);
    return got;
  }

 private:
  libvhdi_file_t* file_;
};

}  // namespace

std::string VhdiLibraryProblem() {
  std::string error;
  return LoadVhdiLibrary(error) != nullptr ? std::string() : error;
}

OpenResult OpenVhdiImage(const std::string& path, std::uint32_t sectorSize) {
  OpenResult result;
  if (LoadVhdiLibrary(result.reason) == nullptr) return result;
  libvhdi_file_t* file = nullptr;
  libvhdi_error_t* error = nullptr;
  if (Vhdi().libvhdi_file_initialize(&file, &error) != 1) {
    result.reason = VhdiError(error);
    return result;
  }
  if (Vhdi().libvhdi_file_open(file, path.c_str(), LIBVHDI_OPEN_READ, &error) != 1) {
    result.reason = VhdiError(error);
    Vhdi().libvhdi_file_free(&file, nullptr);
    return result;
  }
  const auto fail = [&](std::string reason) {
    result.reason = std::move(reason);
    Vhdi().libvhdi_file_close(file, nullptr);
    Vhdi().libvhdi_file_free(&file, nullptr);
    return std::move(result);
  };
  std::uint32_t diskType = 0;
  size64_t mediaSize = 0;
  std::uint32_t bytesPerSector = 0;
  if (Vhdi().libvhdi_file_get_disk_type(file, &diskType, &error) != 1) return fail(VhdiError(error));
  // A differencing disk holds only what changed since its parent.
  if (diskType == LIBVHDI_DISK_TYPE_DIFFERENTIAL)
    return fail("it is a differencing disk, which fatprobe does not read without its parent");
  if (Vhdi().libvhdi_file_get_media_size(file, &mediaSize, &error) != 1 ||
      Vhdi().libvhdi_file_get_bytes_per_sector(file, &bytesPerSector, &error) != 1)
    return fail(VhdiError(error));
  if (std::string reason = CheckMediaSize(mediaSize); !reason.empty()) return fail(reason);
  result.device = std::make_unique<VhdiDevice>(
      file, mediaSize, ContainerSectorSize(sectorSize, bytesPerSector, result));
  return result;
}

}  // namespace fatprobe
