// A fresh folder under the system's temporary folder, filled by a test with
// copies of built files and removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace kv::test {

class StagedFolder {
 public:
  StagedFolder();
  ~StagedFolder();
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Copies `source` into the folder, under `asName` when given; its
  // permissions come along, so executables stay executable. Throws on failure.
  void Copy(const std::filesystem::path& source, const std::string& asName = {}) const;

 private:
  std::filesystem::path path_;
};

}  // namespace kv::test
