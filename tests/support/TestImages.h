// Access to the real images that the image fixture made with the real tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::test {

// The folder of the fixture's images (environment KV_TEST_IMAGES); the test
// is skipped with a message when it is not set.
std::string ImageFolder();
// The bytes of image `name` in that folder; fails the test when missing.
std::vector<std::uint8_t> ReadImage(const std::string& name);

}  // namespace kv::test
