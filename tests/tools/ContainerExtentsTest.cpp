// The data map of each container qemu-img writes (QCOW2, dynamic VHD,
// VHDX, sparse VMDK): a disk of 1 TiB with nothing written maps next to
// nothing, so a scan skips it unread; one with data at known places maps
// every byte of it, and little more than the container's own blocks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/DiskImage.h"

namespace fatprobe {
namespace {

namespace fs = std::filesystem;

bool Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::uint64_t Covered(const std::vector<ByteRange>& ranges, std::uint64_t offset, std::uint64_t length) {
  std::uint64_t covered = 0;
  for (const ByteRange& r : ranges) {
    const std::uint64_t a = std::max(offset, r.offset), b = std::min(offset + length, r.offset + r.length);
    if (a < b) covered += b - a;
  }
  return covered;
}

class ContainerMaps : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!Shell("command -v qemu-img")) GTEST_SKIP() << "no qemu-img";
    folder_ = fs::temp_directory_path() / ("fatprobe-maps-" + std::to_string(getpid()) + "-" +
                                           GetParam());
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  // The container of format GetParam() made from `raw`, opened.
  OpenResult Convert(const fs::path& raw) {
    const fs::path image = folder_ / "image";
    EXPECT_TRUE(Shell("qemu-img convert -f raw -O " + std::string(GetParam()) + " " + raw.string() +
                    " " + image.string()));
    OpenResult opened = OpenDiskImage(image.string(), 0);
    EXPECT_TRUE(opened.device) << opened.reason;
    return opened;
  }
  fs::path folder_;
};

TEST_P(ContainerMaps, AnEmptyTebibyteMapsNextToNothing) {
  const fs::path raw = folder_ / "empty.raw";
  ASSERT_TRUE(Shell("truncate -s 1T " + raw.string()));
  const OpenResult opened = Convert(raw);
  ASSERT_TRUE(opened.device);
  ASSERT_EQ(opened.device->SizeBytes(), 1ull << 40);
  const auto ranges = opened.device->DataRanges(0, opened.device->SizeBytes());
  EXPECT_LE(Covered(ranges, 0, 1ull << 40), 64u << 20);
}

TEST_P(ContainerMaps, DataWrittenIsMappedWhole) {
  const fs::path raw = folder_ / "data.raw";
  ASSERT_TRUE(Shell("truncate -s 1G " + raw.string()));
  // Pieces at odd places: across clusters, blocks and grains.
  const struct {
    std::uint64_t offset, length;
  } pieces[] = {{0, 512}, {(5u << 20) + 4000, 1u << 20}, {(300u << 20) + 777, 4096},
                {(1u << 30) - 512, 512}};
  const int fd = ::open(raw.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::uint64_t written = 0;
  for (const auto& p : pieces) {
    const std::vector<std::uint8_t> bytes(p.length, 0xa5);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(p.offset)),
              static_cast<ssize_t>(bytes.size()));
    written += p.length;
  }
  ::close(fd);
  const OpenResult opened = Convert(raw);
  ASSERT_TRUE(opened.device);
  const std::uint64_t size = opened.device->SizeBytes();
  ASSERT_GE(size, 1u << 30);
  const auto ranges = opened.device->DataRanges(0, size);
  for (const auto& p : pieces) EXPECT_EQ(Covered(ranges, p.offset, p.length), p.length) << p.offset;
  // A window of the map is the map cut to it.
  const auto window = opened.device->DataRanges((5u << 20) + 5000, 100);
  EXPECT_EQ(Covered(window, (5u << 20) + 5000, 100), 100u);
  // No more than a few of the largest blocks (VHDX's 32 MiB) around each.
  EXPECT_LE(Covered(ranges, 0, size), written + 4 * (64u << 20));
}

INSTANTIATE_TEST_SUITE_P(Formats, ContainerMaps, ::testing::Values("qcow2", "vpc", "vhdx", "vmdk"));

}  // namespace
}  // namespace fatprobe
