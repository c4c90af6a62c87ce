// The in-memory device's one bounds rule, which every test, benchmark and
// fuzz run relies on: what an inside read gives, that any other read fails
// and leaves the buffer as it was, and the rules a test may ask for instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "MemoryDevice.h"
#include "RecordingDevice.h"

namespace {

using kv::test::MemoryDevice;
using kv::test::OutsideReads;

constexpr std::uint8_t kPoison = 0xA5;
constexpr std::uint64_t kImageSize = 4 * 512;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Byte i of the image: from 1 to 100, so never what a zero fill or an
// untouched (poisoned) buffer holds.
std::uint8_t ImageByte(std::uint64_t i) { return static_cast<std::uint8_t>(i % 100 + 1); }

std::vector<std::uint8_t> Image() {
  std::vector<std::uint8_t> bytes(kImageSize);
  for (std::uint64_t i = 0; i < kImageSize; ++i) bytes[i] = ImageByte(i);
  return bytes;
}

enum class Gives { kUntouched, kImage, kImageThenZeros };

struct ReadCase {
  const char* name;
  OutsideReads rule;
  std::uint64_t origin;
  std::uint64_t first, count;
  std::uint32_t size;
  std::int32_t status;
  Gives gives;
  std::uint64_t imageOffset;  // where the copied bytes start in the image
  std::uint64_t checked;      // buffer bytes compared (a small buffer for huge reads)
};

const ReadCase kReads[] = {
    {"FirstSector", OutsideReads::kFail, 0, 0, 1, 512, 0, Gives::kImage, 0, 512},
    {"EndsAtTheEnd", OutsideReads::kFail, 0, 1, 3, 512, 0, Gives::kImage, 512, 1536},
    {"LargerSectorsThanTheDevicesOwn", OutsideReads::kFail, 0, 1, 1, 1024, 0, Gives::kImage, 1024, 1024},
    {"OneSectorPastTheEnd", OutsideReads::kFail, 0, 3, 2, 512, -1, Gives::kUntouched, 0, 1024},
    {"StartsAtTheEnd", OutsideReads::kFail, 0, 4, 1, 512, -1, Gives::kUntouched, 0, 512},
    {"OneByteBeyondWithOddSectors", OutsideReads::kFail, 0, 0, 1, 2049, -1, Gives::kUntouched, 0, 2049},
    {"OffsetOverflows", OutsideReads::kFail, 0, kMax / 256, 1, 512, -1, Gives::kUntouched, 0, 512},
    {"LengthOverflows", OutsideReads::kFail, 0, 0, kMax / 256, 512, -1, Gives::kUntouched, 0, 512},
    {"SectorSizeZero", OutsideReads::kFail, 0, 0, 1, 0, -1, Gives::kUntouched, 0, 16},
    {"AtTheOrigin", OutsideReads::kFail, 100, 100, 1, 512, 0, Gives::kImage, 0, 512},
    {"AfterTheOrigin", OutsideReads::kFail, 100, 102, 2, 512, 0, Gives::kImage, 1024, 1024},
    {"BeforeTheOrigin", OutsideReads::kFail, 100, 99, 1, 512, -1, Gives::kUntouched, 0, 512},
    {"ZerosInside", OutsideReads::kZeros, 0, 2, 1, 512, 0, Gives::kImage, 1024, 512},
    {"ZerosAcrossTheEnd", OutsideReads::kZeros, 0, 3, 2, 512, 0, Gives::kImageThenZeros, 1536, 1024},
    {"ZerosPastTheEnd", OutsideReads::kZeros, 0, 9, 1, 512, 0, Gives::kImageThenZeros, kImageSize, 512},
    {"ZerosBeforeTheOrigin", OutsideReads::kZeros, 100, 0, 1, 512, 0, Gives::kImageThenZeros, kImageSize, 512},
    {"ZerosOffsetOverflows", OutsideReads::kZeros, 0, kMax / 256, 1, 512, 0, Gives::kImageThenZeros, kImageSize, 512},
    {"ZerosLengthOverflows", OutsideReads::kZeros, 0, 0, kMax / 256, 512, -1, Gives::kUntouched, 0, 512},
    {"ZerosSectorSizeZero", OutsideReads::kZeros, 0, 0, 1, 0, -1, Gives::kUntouched, 0, 16},
    {"FilledInsideSucceeds", OutsideReads::kFailAfterFilling, 0, 0, 4, 512, 0, Gives::kImage, 0, 2048},
    {"FilledAcrossTheEndFails", OutsideReads::kFailAfterFilling, 0, 3, 2, 512, -1, Gives::kImageThenZeros, 1536, 1024},
};

class MemoryDeviceRead : public testing::TestWithParam<ReadCase> {};

TEST_P(MemoryDeviceRead, GivesWhatTheRuleSays) {
  const ReadCase& c = GetParam();
  MemoryDevice device(Image());
  device.SetOrigin(c.origin);
  device.SetOutsideReads(c.rule);
  // Only reads that succeed or fill need a whole buffer; the others must not
  // touch even the first bytes.
  std::vector<std::uint8_t> buffer(c.checked, kPoison);
  EXPECT_EQ(device.ReadSectors(buffer.data(), c.first, c.count, c.size), c.status);
  for (std::uint64_t i = 0; i < c.checked; ++i) {
    std::uint8_t expected = kPoison;
    const std::uint64_t at = c.imageOffset + i;
    if (c.gives == Gives::kImage) expected = ImageByte(at);
    if (c.gives == Gives::kImageThenZeros) expected = at < kImageSize ? ImageByte(at) : 0;
    ASSERT_EQ(buffer[i], expected) << "buffer byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MemoryDeviceRead, testing::ValuesIn(kReads),
                         [](const testing::TestParamInfo<ReadCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(MemoryDevice, ViewsBytesItDoesNotHold) {
  std::vector<std::uint8_t> bytes = Image();
  MemoryDevice device(bytes.data(), 1024, 1024);
  EXPECT_EQ(device.GetSectorSize(), 1024u);
  EXPECT_TRUE(device.bytes().empty());
  bytes[1000] = 0;  // seen: the bytes are not copied
  std::vector<std::uint8_t> buffer(1024, kPoison);
  ASSERT_EQ(device.ReadSectors(buffer.data(), 0, 1, 1024), 0);
  EXPECT_EQ(buffer[1000], 0);
  EXPECT_EQ(device.ReadSectors(buffer.data(), 0, 3, 512), -1);  // the view ends at 1024
}

TEST(RecordingDevice, ChosenFailuresLeaveTheBufferOrFillItFirst) {
  kv::test::RecordingDevice device(Image());
  device.FailRead(1);
  device.FailSector(3);
  std::vector<std::uint8_t> buffer(512, kPoison);
  EXPECT_EQ(device.ReadSectors(buffer.data(), 0, 1, 512), 0);
  buffer.assign(512, kPoison);
  EXPECT_EQ(device.ReadSectors(buffer.data(), 0, 1, 512), -1);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(512, kPoison));

  device.fillFailedReads = true;
  EXPECT_EQ(device.ReadSectors(buffer.data(), 3, 1, 512), -1);
  EXPECT_EQ(buffer[0], ImageByte(1536));
  EXPECT_EQ(buffer[511], ImageByte(2047));
  // A failure past the end still fails, whatever the fill.
  buffer.assign(512, kPoison);
  EXPECT_EQ(device.ReadSectors(buffer.data(), 4, 1, 512), -1);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(512, kPoison));

  const std::vector<kv::test::ReadCall> expected{
      {0, 1, 512}, {0, 1, 512}, {3, 1, 512}, {4, 1, 512}};
  EXPECT_EQ(device.reads, expected);
}

}  // namespace
