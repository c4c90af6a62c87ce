// Reads of raw devices: any range the analyser asks for is served through
// reads that are whole device sectors in offset and length, into aligned
// buffers, and only the asked-for bytes reach the caller. And which
// Windows names are taken for raw devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "AlignedRead.h"
#include "DevicePath.h"

namespace fatprobe {
namespace {

// A device that, like a raw disk, fails every read that is not aligned,
// and can be told to fail the read that covers one offset.
class StrictDisk {
 public:
  StrictDisk(std::uint32_t sectorSize, std::uint64_t sectors)
      : sectorSize_(sectorSize), size_(sectorSize * sectors) {}

  static std::uint8_t ByteAt(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + i / 509); }

  AlignedReadFn Reader() {
    return [this](std::uint64_t offset, std::size_t length, std::uint8_t* buffer) {
      ++reads;
      const bool aligned = offset % sectorSize_ == 0 && length % sectorSize_ == 0 &&
                           reinterpret_cast<std::uintptr_t>(buffer) %
                                   RawBufferAlignment(sectorSize_) == 0;
      if (!aligned || length == 0 || offset + length > size_) {
        ++refused;
        return false;
      }
      if (failAt && *failAt >= offset && *failAt < offset + length) return false;
      for (std::size_t i = 0; i < length; ++i) buffer[i] = ByteAt(offset + i);
      return true;
    };
  }

  std::uint64_t size() const { return size_; }
  int reads = 0;
  int refused = 0;
  std::optional<std::uint64_t> failAt;

 private:
  std::uint32_t sectorSize_;
  std::uint64_t size_;
};

struct WidenCase {
  const char* name;
  std::uint32_t sectorSize;
  std::uint64_t offset;  // from the start, or back from the end with fromEnd
  std::size_t length;
  bool fromEnd;
  std::size_t misalign;  // bytes the caller's buffer lies past an aligned address
};

constexpr std::uint64_t kSectors = 1024;

const WidenCase kWidened[] = {
    {"whole_sectors_into_an_unaligned_buffer", 512, 1024, 2048, false, 8},
    {"inside_one_sector", 512, 700, 40, false, 0},
    {"over_a_sector_boundary", 512, 1000, 100, false, 0},
    {"a_512_byte_sector_of_a_4096_byte_disk", 4096, 3 * 512, 512, false, 0},
    {"the_last_bytes_of_the_device", 4096, 10, 10, true, 0},
    {"the_last_sector_unaligned_buffer", 4096, 4096, 4096, true, 1},
    {"more_than_one_bounce_buffer", 512, 7, 2 * kBounceBytes + 1000, false, 3},
    {"exactly_two_bounce_buffers_unaligned", 512, 0, 2 * kBounceBytes, false, 16},
};

class WidenedReads : public ::testing::TestWithParam<WidenCase> {};

TEST_P(WidenedReads, GiveTheAskedForBytesThroughAlignedReadsOnly) {
  const WidenCase& c = GetParam();
  StrictDisk disk(c.sectorSize, kSectors * (c.length > kBounceBytes ? 8 : 1));
  const std::uint64_t offset = c.fromEnd ? disk.size() - c.offset : c.offset;
  // The caller's bytes with guards on both sides, which must stay as they are.
  constexpr std::size_t kGuard = 64;
  AlignedBuffer memory(c.length + 2 * kGuard + 4096, 4096);
  ASSERT_NE(memory.data(), nullptr);
  std::uint8_t* out = memory.data() + 4096 + c.misalign;
  std::fill(out - kGuard, out + c.length + kGuard, 0xA5);

  ASSERT_TRUE(ReadAligned(disk.Reader(), c.sectorSize, offset, c.length, out));
  EXPECT_EQ(disk.refused, 0);
  for (std::size_t i = 0; i < c.length; ++i)
    ASSERT_EQ(out[i], StrictDisk::ByteAt(offset + i)) << "byte " << i;
  for (std::size_t i = 1; i <= kGuard; ++i) {
    ASSERT_EQ(out[-static_cast<std::ptrdiff_t>(i)], 0xA5) << "before, " << i;
    ASSERT_EQ(out[c.length + i - 1], 0xA5) << "after, " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, WidenedReads, ::testing::ValuesIn(kWidened),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AlignedRead, AnAlignedReadGoesStraightThrough) {
  StrictDisk disk(512, kSectors);
  AlignedBuffer out(8192, RawBufferAlignment(512));
  ASSERT_TRUE(ReadAligned(disk.Reader(), 512, 4096, 8192, out.data()));
  EXPECT_EQ(disk.reads, 1);
  EXPECT_EQ(out.data()[0], StrictDisk::ByteAt(4096));
}

TEST(AlignedRead, AFailedDeviceReadFailsTheWholeRead) {
  StrictDisk disk(512, 8 * kSectors);
  disk.failAt = kBounceBytes + 100;  // in the second bounce buffer
  std::vector<std::uint8_t> out(2 * kBounceBytes);
  EXPECT_FALSE(ReadAligned(disk.Reader(), 512, 3, out.size(), out.data()));
  EXPECT_EQ(disk.reads, 2);
}

TEST(AlignedRead, ASectorSizeThatIsNoPowerOfTwoIsRefused) {
  StrictDisk disk(512, kSectors);
  std::uint8_t out[16];
  EXPECT_FALSE(ReadAligned(disk.Reader(), 0, 0, sizeof out, out));
  EXPECT_FALSE(ReadAligned(disk.Reader(), 520, 0, sizeof out, out));
  EXPECT_EQ(disk.reads, 0);
}

struct PathCase {
  const char* path;
  bool raw;
};

const PathCase kPaths[] = {
    {R"(\\.\PhysicalDrive0)", true},
    {R"(\\.\C:)", true},
    {R"(\\?\Volume{6f1c2d3e-0000-0000-0000-100000000000})", true},
    {R"(\\.\CdRom0)", true},
    {R"(//./PhysicalDrive1)", true},
    {R"(\\?\C:\images\disk.img)", false},
    {R"(\\.\C:\images\disk.img)", false},
    {R"(\\?\UNC\server\share\disk.img)", false},
    {R"(\\?\Volume{6f1c2d3e-0000-0000-0000-100000000000}\)", false},
    {R"(\\server\share\disk.img)", false},
    {R"(C:\images\disk.img)", false},
    {R"(C:)", false},
    {R"(disk.img)", false},
    {R"(\\.\)", false},
};

TEST(DevicePath, OnlyDeviceNamesAreRawDevices) {
  for (const PathCase& c : kPaths) EXPECT_EQ(NamesRawDevice(c.path), c.raw) << c.path;
}

}  // namespace
}  // namespace fatprobe
