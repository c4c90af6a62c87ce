// The scan's signatures of NTFS, exFAT and ext volumes: look-alikes are
// rejected, and a backup superblock is mapped to its volume's start.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "Bytes.h"
#include "NeighbourSignature.h"

namespace fatprobe {
namespace {

constexpr std::uint32_t kSector = 512;

std::vector<std::uint8_t> Ntfs() {
  std::vector<std::uint8_t> d(8 * kSector, 0);
  std::memcpy(&d[3], "NTFS    ", 8);
  Put16(d.data(), 11, 512);
  d[13] = 8;
  Put64(d.data(), 40, 4095);
  d[510] = 0x55;
  d[511] = 0xAA;
  return d;
}

std::vector<std::uint8_t> Exfat() {
  std::vector<std::uint8_t> d(8 * kSector, 0);
  std::memcpy(&d[3], "EXFAT   ", 8);
  Put64(d.data(), 72, 4096);
  d[108] = 9;
  d[109] = 3;
  d[510] = 0x55;
  d[511] = 0xAA;
  return d;
}

// A superblock of 1 KiB blocks, 8192 to a group, at byte `at` of 8 sectors.
std::vector<std::uint8_t> Ext(std::size_t at, std::uint16_t group) {
  std::vector<std::uint8_t> d(8 * kSector, 0);
  std::uint8_t* sb = &d[at];
  Put32(sb, 0, 2048);   // inodes
  Put32(sb, 4, 32768);  // blocks
  Put32(sb, 20, 1);     // first data block
  Put32(sb, 32, 8192);  // blocks per group
  Put32(sb, 40, 512);   // inodes per group
  Put16(sb, 56, 0xEF53);
  Put32(sb, 76, 1);
  Put16(sb, 90, group);
  Put32(sb, 96, 0x40);  // extents: ext4
  return d;
}

struct Case {
  const char* name;
  std::function<std::vector<std::uint8_t>()> make;
  bool found;
};

TEST(NeighbourSignature, LookAlikesAreRejected) {
  const Case cases[] = {
      {"ntfs", Ntfs, true},
      {"ntfs without 55 AA", [] { auto d = Ntfs(); d[510] = 0; return d; }, false},
      {"ntfs with 100-byte sectors", [] { auto d = Ntfs(); Put16(d.data(), 11, 100); return d; }, false},
      {"ntfs with no sectors", [] { auto d = Ntfs(); Put64(d.data(), 40, 0); return d; }, false},
      {"exfat", Exfat, true},
      {"exfat with 8 KiB sectors", [] { auto d = Exfat(); d[108] = 13; return d; }, false},
      {"exfat with 64 MiB clusters", [] { auto d = Exfat(); d[109] = 17; return d; }, false},
      {"ext4", [] { return Ext(1024, 0); }, true},
      {"ext magic alone", [] { std::vector<std::uint8_t> d(8 * kSector, 0); Put16(&d[1024], 56, 0xEF53); return d; }, false},
      {"ext with 128 KiB blocks", [] { auto d = Ext(1024, 0); Put32(&d[1024], 24, 7); return d; }, false},
      {"ext of 1 KiB blocks whose data starts at 0", [] { auto d = Ext(1024, 0); Put32(&d[1024], 20, 0); return d; }, false},
      {"ext superblock of group 0 at a sector start", [] { return Ext(0, 0); }, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> d = c.make();
    EXPECT_EQ(FindSignature(d.data(), 0, 8, kSector, 0).has_value(), c.found) << c.name;
  }
}

TEST(NeighbourSignature, SizesAndBackups) {
  auto ntfs = Ntfs();
  const auto n = FindSignature(ntfs.data(), 0, 8, kSector, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->sizeBytes, 4096u * 512);  // its sectors and the backup after them
  EXPECT_EQ(n->backupBytes, 4095u * 512);
  auto exfat = Exfat();
  const auto x = FindSignature(exfat.data(), 0, 8, kSector, 0);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->sizeBytes, 4096u * 512);
  EXPECT_EQ(x->backupBytes, 12u * 512);
  // Group 1's backup of 1 KiB blocks lies at block 8193: seen 1024 bytes
  // into the sector 16384 sectors after the volume's start.
  auto backup = Ext(1024, 1);
  const auto e = FindSignature(backup.data(), 20000, 8, kSector, 20000);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->backupDistance, 16384u);
  EXPECT_EQ(e->sizeBytes, 32768u * 1024);
  // Out of reach of the volume's start: no hit.
  EXPECT_FALSE(FindSignature(backup.data(), 100, 8, kSector, 100));
  // The last sectors of a window hold no whole superblock: not looked at.
  EXPECT_FALSE(FindSignature(backup.data(), 20000, 3, kSector, 20000));
}

}  // namespace
}  // namespace fatprobe
