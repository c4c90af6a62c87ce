#include "ImageFiles.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "FilePath.h"
#include "formats/EwfSegments.h"
#include "formats/SplitRawImage.h"

#if defined(_WIN32)
#include <windows.h>

#include "WideText.h"
#else
#include <sys/stat.h>
#endif

namespace fatprobe {
namespace {

namespace fs = std::filesystem;

fs::path PathOf(const std::string& utf8) { return PathFromUtf8(utf8); }

std::string Utf8Of(const fs::path& path) {
  std::string text = Utf8FromPath(path);
#if defined(_WIN32)
  // Windows file names match whatever their case.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
  return text;
}

// The absolute name of `path` with every link and dot of its folders
// resolved, so that two spellings of one name compare equal; the last
// component need not exist.
fs::path Normal(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(PathOf(path), error);
  if (error) absolute = PathOf(path);
  fs::path normal = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : normal;
}

bool InSet(FileSet kind, const std::string& first, const std::string& name) {
  return kind == FileSet::kSplitRaw ? IsSplitRawSegmentOf(first, name)
                                    : IsEwfSegmentOf(first, name);
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& path) {
#if defined(_WIN32)
  // No access asked: only the file's information is read, and a folder
  // opens with backup semantics.
  HANDLE handle = CreateFileW(WideFromUtf8(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!known) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
#else
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
#endif
}

void ImageFiles::AddFile(const std::string& path, std::optional<FileIdentity> identity) {
  names_.push_back(Utf8Of(Normal(path)));
  if (!identity) identity = IdentityOf(path);
  if (identity) identities_.push_back(*identity);
}

std::string ImageFiles::Clash(const std::string& target) const {
  const std::string never = "; it is never written";
  if (const std::optional<FileIdentity> identity = IdentityOf(target);
      identity && std::find(identities_.begin(), identities_.end(), *identity) != identities_.end())
    return target + " is the image being read, or one of its files" + never;
  const fs::path normal = Normal(target);
  if (std::find(names_.begin(), names_.end(), Utf8Of(normal)) != names_.end())
    return target + " is the image being read, or one of its files" + never;
  const std::string folder = Utf8Of(normal.parent_path());
  const std::string name = Utf8Of(normal.filename());
  for (const auto& [kind, first] : sets_) {
    const fs::path firstNormal = Normal(first);
    if (Utf8Of(firstNormal.parent_path()) == folder &&
        InSet(kind, Utf8Of(firstNormal.filename()), name))
      return target + " is named as a segment of the image being read" + never;
  }
  return {};
}

}  // namespace fatprobe
