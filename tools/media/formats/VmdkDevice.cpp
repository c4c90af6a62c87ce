// VMware virtual disks through libvmdk: a descriptor (a text file, or the
// one embedded in a monolithic sparse extent) naming one or more extent
// files, which libvmdk looks for beside the descriptor.
#include <filesystem>
#include <memory>
#include <vector>

#include "formats/VmdkLibrary.h"
#include "formats/FormatDevices.h"
#include "formats/LibraryDevice.h"
#include "formats/SiblingFile.h"

namespace fatprobe {
namespace {

// libvmdk's functions. OpenVmdkImage loads them before anything else here runs.
const VmdkLibrary& Vmdk() {
  std::string unused;
  return *LoadVmdkLibrary(unused);
}

std::string VmdkError(libvmdk_error_t*& error) {
  return TakeLibraryError(error, Vmdk().libvmdk_error_backtrace_sprint, Vmdk().libvmdk_error_free);
}

class VmdkDevice final : public LibraryDevice {
 public:
  VmdkDevice(libvmdk_handle_t* handle, std::uint64_t size, std::uint32_t sectorSize)
      : LibraryDevice(size, sectorSize), handle_(handle) {}
  ~VmdkDevice() override {
    Vmdk().libvmdk_handle_close(handle_, nullptr);
    Vmdk().libvmdk_handle_free(&handle_, nullptr);
  }
  const char* GetClassName() override { return "VmdkDevice"; }

 protected:
  long long ReadAt(std::uint64_t offset, std::size_t length, std::uint8_t* out,
                   std::string& reason) override {
    libvmdk_error_t* error = nullptr;
    const ssize_t got = Vmdk().libvmdk_handle_read_buffer_at_offset(handle_, out, length,
                                                             static_cast<off64_t>(offset), &error);
    if (got < 0) reason = VmdkError(error);
    return got;
  }

 private:
  libvmdk_handle_t* handle_;
};

// The name of extent `index` as the descriptor gives it; empty for an
// extent without a file (a zero extent) or one whose name cannot be read.
std::string ExtentName(libvmdk_handle_t* handle, int index) {
  libvmdk_extent_descriptor_t* extent = nullptr;
  if (Vmdk().libvmdk_handle_get_extent_descriptor(handle, index, &extent, nullptr) != 1) return {};
  std::string name;
  std::size_t size = 0;
  if (Vmdk().libvmdk_extent_descriptor_get_utf8_filename_size(extent, &size, nullptr) == 1 && size > 1) {
    std::vector<std::uint8_t> text(size);
    if (Vmdk().libvmdk_extent_descriptor_get_utf8_filename(extent, text.data(), size, nullptr) == 1)
      name.assign(reinterpret_cast<const char*>(text.data()), size - 1);
  }
  Vmdk().libvmdk_extent_descriptor_free(&extent, nullptr);
  return name;
}

// Why the extent files the descriptor names cannot be opened, or empty.
// libvmdk looks for each by its last component beside the descriptor; the
// name as written is checked as well, in case another version of the
// library takes it whole. An absolute name is refused: libvmdk reads past
// the end of the name while joining it to the descriptor's folder. Each
// name looked for is added to `files`.
std::string ExtentFilesProblem(libvmdk_handle_t* handle, const std::string& path,
                               ImageFiles& files) {
  namespace fs = std::filesystem;
  int count = 0;
  if (Vmdk().libvmdk_handle_get_number_of_extents(handle, &count, nullptr) != 1) return {};
  const fs::path folder = fs::path(path).parent_path();
  for (int i = 0; i < count; ++i) {
    const std::string name = ExtentName(handle, i);
    if (name.empty()) continue;
    if (name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':'))
      return "its extent file '" + name + "' is named by an absolute path, which fatprobe does " +
             "not follow";
    // Windows descriptors separate folders with backslashes.
    std::string portable = name;
    for (char& c : portable)
      if (c == '\\') c = '/';
    for (const fs::path& candidate :
         {folder / fs::path(portable).filename(), folder / fs::path(portable)}) {
      if (std::string problem = SiblingFileProblem(candidate.string()); !problem.empty())
        return problem;
      files.AddFile(candidate.string());
    }
  }
  return {};
}

}  // namespace

std::string VmdkLibraryProblem() {
  std::string error;
  return LoadVmdkLibrary(error) != nullptr ? std::string() : error;
}

OpenResult OpenVmdkImage(const std::string& path, std::uint32_t sectorSize) {
  OpenResult result;
  if (LoadVmdkLibrary(result.reason) == nullptr) return result;
  libvmdk_handle_t* handle = nullptr;
  libvmdk_error_t* error = nullptr;
  if (Vmdk().libvmdk_handle_initialize(&handle, &error) != 1) {
    result.reason = VmdkError(error);
    return result;
  }
  if (Vmdk().libvmdk_handle_open(handle, path.c_str(), LIBVMDK_OPEN_READ, &error) != 1) {
    result.reason = VmdkError(error);
    Vmdk().libvmdk_handle_free(&handle, nullptr);
    return result;
  }
  size64_t mediaSize = 0;
  std::uint32_t parent = 0;
  const auto fail = [&](std::string reason) {
    result.reason = std::move(reason);
    Vmdk().libvmdk_handle_close(handle, nullptr);
    Vmdk().libvmdk_handle_free(&handle, nullptr);
    return std::move(result);
  };
  if (std::string problem = ExtentFilesProblem(handle, path, result.files); !problem.empty())
    return fail(problem);
  if (Vmdk().libvmdk_handle_open_extent_data_files(handle, &error) != 1) return fail(VmdkError(error));
  if (Vmdk().libvmdk_handle_get_media_size(handle, &mediaSize, &error) != 1) return fail(VmdkError(error));
  // A child disk holds only what changed since its parent; read alone it
  // would show holes where the parent's data lies.
  const int hasParent = Vmdk().libvmdk_handle_get_parent_content_identifier(handle, &parent, &error);
  if (hasParent < 0) return fail(VmdkError(error));
  if (hasParent == 1 && parent != 0xffffffffu)
    return fail("it is a child disk, which fatprobe does not read without its parent");
  if (std::string reason = CheckMediaSize(mediaSize); !reason.empty()) return fail(reason);
  result.device = std::make_unique<VmdkDevice>(handle, mediaSize,
                                               ContainerSectorSize(sectorSize, 0, result));
  return result;
}

}  // namespace fatprobe
