// Sizes as the table prints them: bytes below 1 KiB, then one decimal of
// the largest unit that keeps the figure below 1024.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "HumanSize.h"

namespace fatprobe {
namespace {

TEST(HumanSizeTest, EachSizeInTheUnitThatFitsIt) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048524, "1023.9 KiB"},
      // 1023.95 KiB and more would round to 1024.0 KiB: the next unit.
      {1048525, "1.0 MiB"},
      {1474560, "1.4 MiB"},
      {std::uint64_t{8} << 30, "8.0 GiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanSize(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace fatprobe
