// Expert Witness evidence files through libewf: one or more segment files
// (disk.E01, disk.E02, ...) holding the media in compressed chunks, with
// the media's own bytes per sector recorded in the volume section.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "digest/Digest.h"
#include "formats/EwfSegments.h"

#include "formats/EwfLibrary.h"
#include "formats/FormatDevices.h"
#include "formats/LibraryDevice.h"
#include "formats/SiblingFile.h"

namespace fatprobe {
namespace {

// libewf's functions. OpenEwfImage loads them before anything else here runs.
const EwfLibrary& Ewf() {
  std::string unused;
  return *LoadEwfLibrary(unused);
}

std::string EwfError(libewf_error_t*& error) {
  return TakeLibraryError(error, Ewf().libewf_error_backtrace_sprint, Ewf().libewf_error_free);
}

// No header value worth showing is longer; a longer one is cut.
constexpr std::size_t kMaxHeaderValue = 64 * 1024;

// The digests and case fields of an open handle; what the set lacks, or
// libewf cannot give, is left out.
Evidence ReadEvidence(libewf_handle_t* handle) {
  Evidence evidence;
  libewf_error_t* error = nullptr;
  std::uint8_t md5[16], sha1[20];
  if (Ewf().libewf_handle_get_md5_hash(handle, md5, sizeof md5, &error) == 1)
    evidence.hashes.emplace_back("md5", HexDigest(md5, sizeof md5));
  Ewf().libewf_error_free(&error);
  if (Ewf().libewf_handle_get_sha1_hash(handle, sha1, sizeof sha1, &error) == 1)
    evidence.hashes.emplace_back("sha1", HexDigest(sha1, sizeof sha1));
  Ewf().libewf_error_free(&error);
  for (const char* field : kEvidenceCaseFields) {
    const auto* id = reinterpret_cast<const std::uint8_t*>(field);
    const std::size_t idLength = std::char_traits<char>::length(field);
    std::size_t size = 0;
    if (Ewf().libewf_handle_get_utf8_header_value_size(handle, id, idLength, &size, &error) != 1 ||
        size == 0) {
      Ewf().libewf_error_free(&error);
      continue;
    }
    size = std::min(size, kMaxHeaderValue);
    std::vector<std::uint8_t> value(size + 1, 0);
    if (Ewf().libewf_handle_get_utf8_header_value(handle, id, idLength, value.data(), size, &error) ==
        1) {
      std::string text(reinterpret_cast<const char*>(value.data()));
      if (!text.empty()) evidence.caseFields.emplace_back(field, std::move(text));
    }
    Ewf().libewf_error_free(&error);
  }
  return evidence;
}

class EwfDevice final : public LibraryDevice {
 public:
  EwfDevice(libewf_handle_t* handle, std::uint64_t size, std::uint32_t sectorSize)
      : LibraryDevice(size, sectorSize), handle_(handle), evidence_(ReadEvidence(handle)) {}
  ~EwfDevice() override {
    Ewf().libewf_handle_close(handle_, nullptr);
    Ewf().libewf_handle_free(&handle_, nullptr);
  }
  const char* GetClassName() override { return "EwfDevice"; }
  Evidence StoredEvidence() const override { return evidence_; }

 protected:
  long long ReadAt(std::uint64_t offset, std::size_t length, std::uint8_t* out,
                   std::string& reason) override {
    libewf_error_t* error = nullptr;
    const ssize_t got =
        Ewf().libewf_handle_read_random(handle_, out, length, static_cast<off64_t>(offset), &error);
    if (got < 0) reason = EwfError(error);
    return got;
  }

 private:
  libewf_handle_t* handle_;
  Evidence evidence_;
};

// The segment files of the set that `path` begins, by libewf's naming
// (.E01 to .E99, then .EAA, ...); `path` alone when it is not so named.
std::vector<std::string> SegmentFiles(const std::string& path) {
  char** names = nullptr;
  int count = 0;
  libewf_error_t* error = nullptr;
  std::vector<std::string> files;
  if (Ewf().libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) == 1) {
    for (int i = 0; i < count; ++i) files.emplace_back(names[i]);
    Ewf().libewf_glob_free(names, count, nullptr);
  } else {
    Ewf().libewf_error_free(&error);
  }
  if (files.empty()) files.push_back(path);
  return files;
}

// The names of the files beside `path`, for the search for a missing segment.
std::vector<std::string> NamesBeside(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  const fs::path folder = fs::path(path).parent_path();
  std::error_code error;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, error), end;
       !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  return names;
}

}  // namespace

std::string EwfLibraryProblem() {
  std::string error;
  return LoadEwfLibrary(error) != nullptr ? std::string() : error;
}

OpenResult OpenEwfImage(const std::string& path, std::uint32_t sectorSize) {
  OpenResult result;
  if (LoadEwfLibrary(result.reason) == nullptr) return result;
  libewf_handle_t* handle = nullptr;
  libewf_error_t* error = nullptr;
  if (Ewf().libewf_handle_initialize(&handle, &error) != 1) {
    result.reason = EwfError(error);
    return result;
  }
  const auto release = [&handle] { Ewf().libewf_handle_free(&handle, nullptr); };
  const std::vector<std::string> files = SegmentFiles(path);
  // libewf takes the run of segments up to the first one missing; a later
  // one beside them shows the set is not whole.
  if (std::string missing = MissingEwfSegment(path, files.size(), NamesBeside(path));
      !missing.empty()) {
    result.reason = std::move(missing);
    release();
    return result;
  }
  for (const std::string& file : files) {
    if (std::string problem = SiblingFileProblem(file); !problem.empty()) {
      result.reason = std::move(problem);
      release();
      return result;
    }
  }
  std::vector<char*> names;
  for (const std::string& file : files) names.push_back(const_cast<char*>(file.c_str()));
  if (Ewf().libewf_handle_open(handle, names.data(), static_cast<int>(names.size()), LIBEWF_OPEN_READ,
                         &error) != 1) {
    result.reason = EwfError(error);
    release();
    return result;
  }
  // A truncated or damaged set still opens; libewf marks it corrupted and
  // would read the missing chunks as zeros.
  const int corrupted = Ewf().libewf_handle_segment_files_corrupted(handle, &error);
  if (corrupted != 0) {
    result.reason = corrupted < 0 ? EwfError(error)
                                  : "its segment files are incomplete or damaged (" +
                                        std::to_string(files.size()) +
                                        " found; a last segment may be missing)";
    Ewf().libewf_handle_close(handle, nullptr);
    release();
    return result;
  }
  size64_t mediaSize = 0;
  std::uint32_t bytesPerSector = 0;
  if (Ewf().libewf_handle_get_media_size(handle, &mediaSize, &error) != 1 ||
      Ewf().libewf_handle_get_bytes_per_sector(handle, &bytesPerSector, &error) != 1) {
    result.reason = EwfError(error);
    Ewf().libewf_handle_close(handle, nullptr);
    release();
    return result;
  }
  result.reason = CheckMediaSize(mediaSize);
  if (!result.reason.empty()) {
    Ewf().libewf_handle_close(handle, nullptr);
    release();
    return result;
  }
  const std::uint32_t size = ContainerSectorSize(sectorSize, bytesPerSector, result);
  result.device = std::make_unique<EwfDevice>(handle, mediaSize, size);
  for (const std::string& file : files) result.files.AddFile(file);
  result.files.AddSet(FileSet::kEwf, files.front());
  if (files.size() > 1)
    result.note = "reading " + std::to_string(files.size()) + " EWF segment files as one image" +
                  (result.note.empty() ? "" : "; " + result.note);
  return result;
}

}  // namespace fatprobe
