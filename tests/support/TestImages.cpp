/*
 * Loads the fixture's images and manifest from the folder named in the environment. Problems with
 * a file or a row's field count are recorded as test failures without throwing, so callers still
 * get a result, perhaps empty or short.
 */
#include "TestImages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kv::test {

std::string ImageFolder() {
  const char* folder = std::getenv("KV_TEST_IMAGES");
  return folder != nullptr ? folder : "";
}

std::vector<std::uint8_t> ReadImage(const std::string& name) {
  const std::string path = ImageFolder() + "/" + name;
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << "missing test image " << path;
  // One block read: the FAT32 images are tens of megabytes.
  file.seekg(0, std::ios::end);
  // A file that did not open gives size 0 and thus an empty vector.
  const std::streamoff size = file.good() ? static_cast<std::streamoff>(file.tellg()) : 0;
  file.seekg(0, std::ios::beg);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size > 0 ? size : 0));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(file.gcount(), static_cast<std::streamsize>(bytes.size())) << "short read of " << path;
  return bytes;
}

std::vector<ImageRecord> ReadManifest() {
  const std::string path = ImageFolder() + "/manifest.tsv";
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << "missing manifest " << path;
  std::vector<ImageRecord> rows;
  std::string line;
  std::getline(file, line);  // header
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::size_t from = 0;
    // Splits at each tab and keeps empty fields, so a row with an empty label still counts 12; the
    // text after the last tab is added below the loop.
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      f.push_back(line.substr(from, tab - from));
    f.push_back(line.substr(from));
    if (f.size() != 12) {
      ADD_FAILURE() << "malformed manifest row: " << line;
      continue;
    }
    // The numeric conversions throw on text that does not start with a number.
    ImageRecord r;
    r.name = f[0];
    r.sectorSize = static_cast<std::uint32_t>(std::stoul(f[1]));
    r.startSector = std::stoull(f[2]);
    r.type = static_cast<VolumeType>(std::stoul(f[3]));
    r.totalSectors = std::stoull(f[4]);
    r.sectorsPerCluster = static_cast<std::uint32_t>(std::stoul(f[5]));
    // The serial is the one number parsed as hexadecimal: 1A is 26.
    r.serial = static_cast<std::uint32_t>(std::stoul(f[6], nullptr, 16));
    r.firstDataSector = static_cast<std::uint32_t>(std::stoul(f[7]));
    r.blkidType = f[8];
    r.blkidLabel = f[9];
    r.label = f[10];
    r.note = f[11];
    rows.push_back(r);
  }
  return rows;
}

}  // namespace kv::test
