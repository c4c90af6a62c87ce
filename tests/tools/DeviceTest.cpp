// The image device: whole sectors or nothing. A read that reaches past the
// end, comes back short or names an impossible range fails with a negative
// status and leaves the caller's buffer as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Device.h"

namespace fatprobe {
namespace {

// Checks the device that OpenImage returns against real files in the temporary directory, and a
// WindowDevice against a disk held in memory. ImageFile fills its file by a formula that ByteAt
// repeats, so a read can be compared without keeping a copy of the image. The parameterised test
// opens a fresh image for each row of kReads and looks at both the status and the buffer, since a
// failed read must not touch it.
class ImageFile {
 public:
  explicit ImageFile(std::size_t bytes) {
    path_ = (std::filesystem::temp_directory_path() /
             ("fatprobe-device-" + std::to_string(std::random_device{}()) + ".img"))
                .string();
    std::ofstream out(path_, std::ios::binary);
    // The sector index is part of the value, so neighbouring sectors differ at the same offset:
    // bytes 0, 512 and 1024 hold 0, 2 and 4. ByteAt must keep the same formula.
    for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i / 512 + i % 7));
  }
  ~ImageFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  static std::uint8_t ByteAt(std::size_t i) { return static_cast<std::uint8_t>(i / 512 + i % 7); }

 private:
  std::string path_;
};

struct ReadCase {
  const char* name;
  // first and count are in units of size bytes, not in the device's own sectors: 6, 2 and 256 ask
  // for bytes 1536 to 2047.
  std::uint64_t first;
  std::uint64_t count;
  std::uint32_t size;
  bool succeeds;
};

// An image of 4 sectors and 100 bytes: the partial fifth sector is past the end.
const ReadCase kReads[] = {
    {"first_sector", 0, 1, 512, true},
    {"all_whole_sectors", 0, 4, 512, true},
    {"last_whole_sector", 3, 1, 512, true},
    {"partial_last_sector", 4, 1, 512, false},
    {"straddles_the_end", 3, 2, 512, false},
    {"far_past_the_end", 1000000, 1, 512, false},
    {"sector_number_overflows", UINT64_MAX / 256, 1, 512, false},
    {"count_overflows", 0, UINT64_MAX / 256, 512, false},
    {"zero_sector_size", 0, 1, 0, false},
    {"in_units_of_1024_bytes", 1, 1, 1024, true},
    {"units_of_1024_past_the_end", 2, 1, 1024, false},
    {"units_of_256_bytes", 6, 2, 256, true},
};

class DeviceReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DeviceReads, ReadsWholeSectorsOrFails) {
  const ReadCase& c = GetParam();
  ImageFile file(4 * 512 + 100);
  OpenResult opened = OpenImage(file.path(), 0);
  ASSERT_TRUE(opened.device) << opened.reason;
  EXPECT_EQ(opened.device->GetSectorSize(), 512u);
  EXPECT_EQ(opened.device->SectorCount(), 4u);

  // 2048 bytes hold the largest read that should succeed, 4 sectors of 512. No byte of this image
  // is above 10, so 0xA5 cannot have come from the file.
  std::vector<std::uint8_t> buffer(2048, 0xA5);
  // In the row sector_number_overflows, (2^56 - 1) * 512 is 2^64 - 512 after wrapping, and one
  // more sector wraps to 0, so a bound checked with plain 64-bit arithmetic would let it pass.
  const std::int32_t status = opened.device->ReadSectors(buffer.data(), c.first, c.count, c.size);
  if (c.succeeds) {
    ASSERT_GE(status, 0);
    for (std::size_t i = 0; i < c.count * c.size; ++i)
      ASSERT_EQ(buffer[i], ImageFile::ByteAt(c.first * c.size + i)) << "byte " << i;
  } else {
    EXPECT_LT(status, 0);
    for (std::uint8_t b : buffer) ASSERT_EQ(b, 0xA5);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, DeviceReads, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Device, SectorSizeGivenOverridesTheFilesOwn) {
  ImageFile file(8192);
  OpenResult opened = OpenImage(file.path(), 2048);
  ASSERT_TRUE(opened.device);
  EXPECT_EQ(opened.device->GetSectorSize(), 2048u);
  EXPECT_EQ(opened.device->SectorCount(), 4u);
}

TEST(Device, FileThatShrinksGivesAFailedReadNotStaleBytes) {
  ImageFile file(8 * 512);
  OpenResult opened = OpenImage(file.path(), 0);
  ASSERT_TRUE(opened.device);
  // 1034 bytes remain. Sector 1 is still whole, but three sectors from it need 1536 bytes and only
  // 522 are left, though the request fits the 8 sectors present at opening.
  std::filesystem::resize_file(file.path(), 2 * 512 + 10);
  std::vector<std::uint8_t> buffer(512 * 3, 0xA5);
  EXPECT_GE(opened.device->ReadSectors(buffer.data(), 1, 1, 512), 0);
  EXPECT_LT(opened.device->ReadSectors(buffer.data(), 1, 3, 512), 0);
  EXPECT_EQ(opened.device->LastError(), "short read");
}

// A sparse image of 5 GiB: the sector 3 past 4 GiB holds other bytes than
// sector 3, where a read whose byte offset lost its high bits would land.
TEST(Device, ReadsPastFourGibLandWhereTheyAreAsked) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("fatprobe-far-" + std::to_string(std::random_device{}()) + ".img"))
                               .string();
  // Sector 8388611. The low 32 bits of this offset are 1536, just where "near" is written.
  constexpr std::uint64_t kFar = (4ull << 30) + 3 * 512;
  {
    std::ofstream out(path, std::ios::binary);
    out.seekp(3 * 512);
    out << "near";
    out.seekp(static_cast<std::streamoff>(kFar));
    out << "far!";
    // One byte at the last offset makes the size exactly 5 GiB.
    out.seekp(static_cast<std::streamoff>((5ull << 30) - 1));
    out.put(0);
    ASSERT_TRUE(out.good());
  }
  OpenResult opened = OpenImage(path, 0);
  ASSERT_TRUE(opened.device) << opened.reason;
  EXPECT_EQ(opened.device->SizeBytes(), 5ull << 30);
  std::uint8_t sector[4096] = {};
  ASSERT_GE(opened.device->ReadSectors(sector, kFar / 512, 1, 512), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sector), 4), "far!");
  // The same place in units of 4096: unit 1048576 starts at 4 GiB exactly, so the mark lies 1536
  // bytes into the buffer.
  ASSERT_GE(opened.device->ReadSectors(sector, (4ull << 30) / 4096, 1, 4096), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sector) + 3 * 512, 4), "far!");
  opened.device.reset();
  std::remove(path.c_str());
}

TEST(Device, OpeningGivesTheReason) {
  ImageFile empty(0);
  const std::string missing = empty.path() + ".missing";
  EXPECT_EQ(OpenImage(missing, 0).reason, "no such file or directory");
  EXPECT_EQ(OpenImage(empty.path(), 0).reason, "the file is empty");
  EXPECT_EQ(OpenImage(std::filesystem::temp_directory_path().string(), 0).reason,
            "is a directory");
}

TEST(Device, SparseDeviceReadsAnyByteRange) {
  SparseDevice disk(16, 512);
  disk.Sector(1)[10] = 0x11;   // byte 522
  disk.Sector(2)[0] = 0x22;    // byte 1024
  disk.Sector(15)[511] = 0xff; // the last byte
  struct Row {
    std::uint64_t offset;
    std::size_t length;
    std::vector<std::uint8_t> bytes;
  } rows[] = {
      {522, 1, {0x11}},                // alone, in the middle of its sector
      {521, 3, {0, 0x11, 0}},          // from mid-sector, within it
      {1023, 2, {0, 0x22}},            // across a sector's end
      {8191, 1, {0xff}},               // the last byte
      {4096, 2, {0, 0}},               // a sector never written
  };
  for (const Row& row : rows) {
    std::vector<std::uint8_t> out(row.length, 0xee);
    ASSERT_TRUE(disk.ReadBytes(row.offset, row.length, out.data())) << row.offset;
    EXPECT_EQ(out, row.bytes) << "at byte " << row.offset;
  }
}

TEST(Device, WindowServesItsBytesAndPassesTheRestOn) {
  SparseDevice disk(16, 512);
  disk.Sector(3)[7] = 0x33;
  disk.Sector(9)[1] = 0x99;
  std::vector<std::uint8_t> window(2 * 512, 0);
  window[7] = 0x44;  // differs from the disk, to show which one answered
  WindowDevice view(disk);
  // The window starts at byte 1536 and is 1024 long, so it covers sectors 3 and 4; sector 9 lies
  // outside it and must come from the disk.
  view.SetWindow(3 * 512, window.data(), window.size());
  std::uint8_t sector[512];
  ASSERT_GE(view.ReadSectors(sector, 3, 1, 512), 0);
  EXPECT_EQ(sector[7], 0x44);
  ASSERT_GE(view.ReadSectors(sector, 9, 1, 512), 0);
  EXPECT_EQ(sector[1], 0x99);
  EXPECT_LT(view.ReadSectors(sector, 16, 1, 512), 0);
}

}  // namespace
}  // namespace fatprobe
