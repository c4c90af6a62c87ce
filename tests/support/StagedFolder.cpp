/*
 * Creates a uniquely named temporary folder, copies files into it and deletes it with the object.
 * A random number and a process-wide counter form the name.
 */
#include "StagedFolder.h"

#include <atomic>
#include <random>
#include <stdexcept>
#include <system_error>

namespace kv::test {

StagedFolder::StagedFolder() {
  static std::atomic<unsigned> serial{0};
  std::random_device random;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = "kv-stage-" + std::to_string(random()) + "-" +
                             std::to_string(serial.fetch_add(1));
    std::error_code error;
    // Returns false for a folder that already exists, so the destructor removes only one created
    // here.
    if (std::filesystem::create_directory(base / name, error)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("cannot create a staging folder under " + base.string());
}

StagedFolder::~StagedFolder() {
  // The error_code overload reports failure without throwing from the destructor.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

void StagedFolder::Copy(const std::filesystem::path& source, const std::string& asName) const {
  const std::filesystem::path target = path_ / (asName.empty() ? source.filename().string() : asName);
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace kv::test
