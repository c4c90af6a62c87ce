// Access to the real images that the image fixture made with the real tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KvFatAnalyser.h"

namespace kv::test {

// The folder of the fixture's images (environment KV_TEST_IMAGES); the test
// is skipped with a message when it is not set.
std::string ImageFolder();
// The bytes of image `name` in that folder; fails the test when missing.
std::vector<std::uint8_t> ReadImage(const std::string& name);

// One row of the fixture's manifest.tsv: an image, how to read it and what
// the real tools say about it (see tests/images/make_images.sh).
struct ImageRecord {
  std::string name;
  std::uint32_t sectorSize = 0;      // device sector size to use
  std::uint64_t startSector = 0;     // device sector at which the volume starts
  VolumeType type = VolumeType::VT_UNKNOWN;  // expected volume type
  std::uint64_t totalSectors = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t serial = 0;
  std::uint32_t firstDataSector = 0;
  std::string blkidType;             // blkid's TYPE, empty when it finds none
  std::string blkidLabel;            // blkid's LABEL
  std::string label;                 // the label the analyser must report
  std::string note;                  // why label differs from blkidLabel
};

// Every row of the manifest; fails the test when it is missing or malformed.
std::vector<ImageRecord> ReadManifest();

}  // namespace kv::test
