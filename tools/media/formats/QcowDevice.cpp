// QEMU copy-on-write disks (QCOW versions 1 to 3) through libqcow.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "formats/QcowLibrary.h"
#include "formats/FormatDevices.h"
#include "formats/LibraryDevice.h"
#include "formats/QcowExtent.h"

namespace fatprobe {
namespace {

// libqcow's functions. OpenQcowImage loads them before anything else here runs.
const QcowLibrary& Qcow() {
  std::string unused;
  return *LoadQcowLibrary(unused);
}

std::string QcowError(libqcow_error_t*& error) {
  return TakeLibraryError(error, Qcow().libqcow_error_backtrace_sprint, Qcow().libqcow_error_free);
}

class QcowDevice final : public LibraryDevice {
 public:
  QcowDevice(libqcow_file_t* file, std::uint64_t size, std::uint32_t sectorSize)
      : LibraryDevice(size, sectorSize), file_(file) {}
  ~QcowDevice() override {
    Qcow().libqcow_file_close(file_, nullptr);
    Qcow().libqcow_file_free(&file_, nullptr);
  }
  const char* GetClassName() override { return "QcowDevice"; }

 protected:
  long long ReadAt(std::uint64_t offset, std::size_t length, std::uint8_t* out,
                   std::string& reason) override {
    libqcow_error_t* error = nullptr;
    const ssize_t got = Qcow().libqcow_file_read_buffer_at_offset(file_, out, length,
                                                           static_cast<off64_t>(offset), &error);
    if (got < 0) reason = QcowError(error);
    return got;
  }

 private:
  libqcow_file_t* file_;
};

// Why an overlay is refused: it names its backing file, said absent where
// it is not found beside the overlay (a relative name is the overlay's
// folder's). fatprobe reads no chain of files.
std::string OverlayReason(libqcow_file_t* file, const std::string& path, size_t nameSize) {
  const std::string advice = "fatprobe does not read overlays; flatten it with qemu-img convert -O raw";
  // QEMU caps a backing file name at 1023 bytes; a longer one is not shown.
  constexpr size_t kLongestName = 1024;
  std::vector<std::uint8_t> name(std::min(nameSize, kLongestName));
  libqcow_error_t* error = nullptr;
  if (nameSize > kLongestName ||
      Qcow().libqcow_file_get_utf8_backing_filename(file, name.data(), name.size(), &error) != 1) {
    Qcow().libqcow_error_free(&error);
    return "it is a QCOW overlay over another image; " + advice;
  }
  const std::string backing(reinterpret_cast<const char*>(name.data()),
                            strnlen(reinterpret_cast<const char*>(name.data()), name.size()));
  std::filesystem::path where(backing);
  if (where.is_relative()) where = std::filesystem::path(path).parent_path() / where;
  std::error_code absent;
  const bool exists = std::filesystem::exists(where, absent);
  return "it is a QCOW overlay over '" + backing + "'" + (exists ? "" : ", which is absent") +
         "; " + advice;
}

}  // namespace

std::string QcowLibraryProblem() {
  std::string error;
  return LoadQcowLibrary(error) != nullptr ? std::string() : error;
}

OpenResult OpenQcowImage(const std::string& path, std::uint32_t sectorSize) {
  OpenResult result;
  if (LoadQcowLibrary(result.reason) == nullptr) return result;
  if (OpenResult file = OpenImage(path, 512); file.device) {
    result.reason = QcowClustersBeyondTheEnd(*file.device);
    if (!result.reason.empty()) return result;
  }
  libqcow_file_t* file = nullptr;
  libqcow_error_t* error = nullptr;
  if (Qcow().libqcow_file_initialize(&file, &error) != 1) {
    result.reason = QcowError(error);
    return result;
  }
  if (Qcow().libqcow_file_open(file, path.c_str(), LIBQCOW_OPEN_READ, &error) != 1) {
    result.reason = QcowError(error);
    Qcow().libqcow_file_free(&file, nullptr);
    return result;
  }
  const auto fail = [&](std::string reason) {
    result.reason = std::move(reason);
    Qcow().libqcow_file_close(file, nullptr);
    Qcow().libqcow_file_free(&file, nullptr);
    return std::move(result);
  };
  std::uint32_t encryption = 0;
  size_t backingNameSize = 0;
  size64_t mediaSize = 0;
  if (Qcow().libqcow_file_get_encryption_method(file, &encryption, &error) != 1)
    return fail(QcowError(error));
  if (encryption != LIBQCOW_ENCRYPTION_METHOD_NONE)
    return fail("it is encrypted, and fatprobe takes no keys");
  // An overlay holds only what changed since its backing file.
  const int hasBacking =
      Qcow().libqcow_file_get_utf8_backing_filename_size(file, &backingNameSize, &error);
  if (hasBacking < 0) return fail(QcowError(error));
  if (hasBacking == 1 && backingNameSize > 1) return fail(OverlayReason(file, path, backingNameSize));
  if (Qcow().libqcow_file_get_media_size(file, &mediaSize, &error) != 1) return fail(QcowError(error));
  if (std::string reason = CheckMediaSize(mediaSize); !reason.empty()) return fail(reason);
  result.device = std::make_unique<QcowDevice>(file, mediaSize,
                                               ContainerSectorSize(sectorSize, 0, result));
  return result;
}

}  // namespace fatprobe
