#include "TestImages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kv::test {

std::string ImageFolder() {
  const char* folder = std::getenv("KV_TEST_IMAGES");
  return folder != nullptr ? folder : "";
}

std::vector<std::uint8_t> ReadImage(const std::string& name) {
  const std::string path = ImageFolder() + "/" + name;
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << "missing test image " << path;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
}

}  // namespace kv::test
