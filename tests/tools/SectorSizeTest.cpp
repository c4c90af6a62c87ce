// The sector size of an image file with none given: the size whose second
// sector holds a sound GPT header (or whose last sector holds a sound
// backup), else a GPT signature there unless sector 0 holds a plain MBR,
// else the size at which an MBR's partitions start at boot sectors naming
// it, else the bytes per sector of a boot sector at 0 that fits the image,
// else the size of a UDF anchor at sector 256, else 512.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Crc32.h"
#include "Device.h"
#include "SectorSize.h"

namespace fatprobe {
namespace {

constexpr std::uint64_t kImageBytes = 2u << 20;  // reaches sector 256 of 4096 bytes

// A GPT header as a disk of `size`-byte sectors holds it in sector `lba`,
// sealed with its CRC; its entries are not needed to find the size.
void WriteHeader(SparseDevice& image, std::uint32_t size, std::uint64_t lba, bool sealed = true,
                 std::uint64_t ownLba = 0) {
  std::vector<std::uint8_t> header(size, 0);
  std::memcpy(header.data(), "EFI PART", 8);
  Put32(header.data(), 8, 0x00010000);
  Put32(header.data(), 12, 92);
  Put64(header.data(), 24, ownLba != 0 ? ownLba : lba);
  Put32(header.data(), 80, 128);
  Put32(header.data(), 84, 128);
  Put32(header.data(), 16, Crc32(header.data(), 92) ^ (sealed ? 0 : 1));
  const std::uint64_t at = lba * size;
  for (std::uint32_t i = 0; i < size; i += 512)
    std::memcpy(image.Sector((at + i) / 512), header.data() + i, 512);
}

void WriteBootSector(SparseDevice& image, std::uint16_t bytesPerSector, std::uint64_t at = 0) {
  std::uint8_t* boot = image.Sector(at);
  boot[0] = 0xEB;
  boot[1] = 0x3C;
  boot[2] = 0x90;
  Put16(boot, 11, bytesPerSector);
  boot[13] = 4;
  boot[510] = 0x55;
  boot[511] = 0xAA;
}

// An MBR with one partition of `type` at sector 2048.
void WriteMbr(SparseDevice& image, std::uint8_t type) {
  std::uint8_t* mbr = image.Sector(0);
  mbr[446 + 4] = type;
  Put32(mbr, 446 + 8, 2048);
  Put32(mbr, 446 + 12, 4096);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
}

// An MBR whose two partitions start at 32 and 300, in whatever sectors.
void WriteMbrOfTwo(SparseDevice& image) {
  std::uint8_t* mbr = image.Sector(0);
  mbr[446 + 4] = 0x0C;
  Put32(mbr, 446 + 8, 32);
  Put32(mbr, 446 + 12, 64);
  mbr[462 + 4] = 0x06;
  Put32(mbr, 462 + 8, 300);
  Put32(mbr, 462 + 12, 64);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
}

// A UDF anchor descriptor at sector 256 of `size` bytes; `location` is the
// sector its tag names as its own.
void WriteUdfAnchor(SparseDevice& image, std::uint32_t size, std::uint32_t location = 256,
                    bool sealed = true) {
  std::uint8_t* tag = image.Sector(256u * size / 512);
  Put16(tag, 0, 2);
  Put16(tag, 2, 3);
  Put32(tag, 12, location);
  std::uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<std::uint8_t>(sum + tag[i]);
  tag[4] = static_cast<std::uint8_t>(sum + (sealed ? 0 : 1));
}

struct SizeCase {
  const char* name;
  void (*build)(SparseDevice&);
  std::uint32_t bytes;
  SectorSizeSource source;
};

const SizeCase kSizes[] = {
    {"gpt_512", [](SparseDevice& d) { WriteHeader(d, 512, 1); }, 512, SectorSizeSource::kGptHeader},
    {"gpt_1024", [](SparseDevice& d) { WriteHeader(d, 1024, 1); }, 1024, SectorSizeSource::kGptHeader},
    {"gpt_2048", [](SparseDevice& d) { WriteHeader(d, 2048, 1); }, 2048, SectorSizeSource::kGptHeader},
    {"gpt_4096", [](SparseDevice& d) { WriteHeader(d, 4096, 1); }, 4096, SectorSizeSource::kGptHeader},
    {"gpt_8192", [](SparseDevice& d) { WriteHeader(d, 8192, 1); }, 8192, SectorSizeSource::kGptHeader},
    // A 4096-byte GPT over a boot sector that names 512: the header wins.
    {"gpt_over_boot_sector",
     [](SparseDevice& d) {
       WriteBootSector(d, 512);
       WriteHeader(d, 4096, 1);
     },
     4096, SectorSizeSource::kGptHeader},
    // A header at byte 512 that names sector 8 as its own is no header of a
    // 512-byte disk; the sound one of a 4096-byte disk is.
    {"wrong_own_lba_skipped",
     [](SparseDevice& d) {
       WriteHeader(d, 512, 1, true, 8);
       WriteHeader(d, 4096, 1);
     },
     4096, SectorSizeSource::kGptHeader},
    {"backup_only",
     [](SparseDevice& d) { WriteHeader(d, 4096, kImageBytes / 4096 - 1); }, 4096,
     SectorSizeSource::kGptHeader},
    {"signature_only",
     [](SparseDevice& d) { WriteHeader(d, 2048, 1, false); }, 2048,
     SectorSizeSource::kGptHeader},
    // Eight bytes at byte 4096 of a plain MBR disk do not make its sectors
    // 4096 bytes; beneath a protective MBR they do.
    {"signature_only_over_a_plain_mbr",
     [](SparseDevice& d) {
       WriteMbr(d, 0x0C);
       WriteHeader(d, 4096, 1, false);
     },
     512, SectorSizeSource::kDefault},
    {"signature_only_over_a_protective_mbr",
     [](SparseDevice& d) {
       WriteMbr(d, 0xEE);
       WriteHeader(d, 4096, 1, false);
     },
     4096, SectorSizeSource::kGptHeader},
    // Behind a plain MBR even a sound header is no table (a decoy that
    // blkid and sfdisk pass over), and names no size; behind a protective
    // one it does.
    {"sound_header_over_a_plain_mbr",
     [](SparseDevice& d) {
       WriteMbr(d, 0x0C);
       WriteHeader(d, 4096, 1);
     },
     512, SectorSizeSource::kDefault},
    {"sound_header_over_a_protective_mbr",
     [](SparseDevice& d) {
       WriteMbr(d, 0xEE);
       WriteHeader(d, 4096, 1);
     },
     4096, SectorSizeSource::kGptHeader},
    {"boot_sector_4096", [](SparseDevice& d) { WriteBootSector(d, 4096); }, 4096,
     SectorSizeSource::kBootSector},
    {"boot_sector_512", [](SparseDevice& d) { WriteBootSector(d, 512); }, 512,
     SectorSizeSource::kBootSector},
    {"boot_sector_impossible_size", [](SparseDevice& d) { WriteBootSector(d, 1000); }, 512,
     SectorSizeSource::kDefault},
    {"boot_sector_of_near_jump",
     [](SparseDevice& d) {
       WriteBootSector(d, 4096);
       d.Sector(0)[0] = 0xE9;
     },
     4096, SectorSizeSource::kBootSector},
    {"boot_sector_of_256_bytes", [](SparseDevice& d) { WriteBootSector(d, 256); }, 512,
     SectorSizeSource::kDefault},
    {"boot_sector_of_3_sectors_per_cluster",
     [](SparseDevice& d) {
       WriteBootSector(d, 4096);
       d.Sector(0)[13] = 3;
     },
     512, SectorSizeSource::kDefault},
    {"boot_sector_without_end_signature",
     [](SparseDevice& d) {
       WriteBootSector(d, 4096);
       d.Sector(0)[510] = 0;
       d.Sector(0)[511] = 0;
     },
     512, SectorSizeSource::kDefault},
    // A GPT signature in the reserved sectors of a volume at sector 0 names
    // the disk's sectors even unsealed: a boot sector is no plain MBR.
    {"signature_only_over_a_boot_sector",
     [](SparseDevice& d) {
       WriteBootSector(d, 512);
       WriteHeader(d, 4096, 1, false);
     },
     4096, SectorSizeSource::kGptHeader},
    {"boot_sector_without_jump",
     [](SparseDevice& d) {
       WriteBootSector(d, 4096);
       d.Sector(0)[0] = 0;
     },
     512, SectorSizeSource::kDefault},
    // An MBR of a 4096-byte disk: its entries land on 4096-byte boot
    // sectors only when counted in 4096-byte sectors.
    {"mbr_of_4096_byte_sectors",
     [](SparseDevice& d) {
       WriteMbrOfTwo(d);
       WriteBootSector(d, 4096, 300 * 8);
     },
     4096, SectorSizeSource::kMbrPartitions},
    {"mbr_of_2048_byte_sectors",
     [](SparseDevice& d) {
       WriteMbrOfTwo(d);
       WriteBootSector(d, 2048, 32 * 4);
     },
     2048, SectorSizeSource::kMbrPartitions},
    // A 512-byte MBR whose partition holds a volume of 4096-byte sectors:
    // read at 512 the entry already starts at a boot sector.
    {"mbr_of_512_over_4096_byte_volume",
     [](SparseDevice& d) {
       WriteMbrOfTwo(d);
       WriteBootSector(d, 4096, 32);
       WriteBootSector(d, 4096, 300 * 8);
     },
     512, SectorSizeSource::kDefault},
    // The boot sector at 4096 x 300 names 512: no size agrees with itself.
    {"mbr_boot_sector_naming_another_size",
     [](SparseDevice& d) {
       WriteMbrOfTwo(d);
       WriteBootSector(d, 512, 300 * 8);
     },
     512, SectorSizeSource::kDefault},
    {"mbr_over_nothing", [](SparseDevice& d) { WriteMbrOfTwo(d); }, 512,
     SectorSizeSource::kDefault},
    // An entry marked active is an MBR entry like the others.
    {"mbr_of_4096_byte_sectors_marked_active",
     [](SparseDevice& d) {
       WriteMbrOfTwo(d);
       d.Sector(0)[446] = 0x80;
       WriteBootSector(d, 4096, 300 * 8);
     },
     4096, SectorSizeSource::kMbrPartitions},
    // An entry starting at sector 0 is boot code, no plain MBR: the GPT
    // signature at byte 4096 names the size.
    {"signature_only_over_an_entry_at_sector_0",
     [](SparseDevice& d) {
       WriteMbr(d, 0x83);
       Put32(d.Sector(0), 446 + 8, 0);
       WriteHeader(d, 4096, 1, false);
     },
     4096, SectorSizeSource::kGptHeader},
    {"udf_512", [](SparseDevice& d) { WriteUdfAnchor(d, 512); }, 512, SectorSizeSource::kUdfAnchor},
    {"udf_2048", [](SparseDevice& d) { WriteUdfAnchor(d, 2048); }, 2048,
     SectorSizeSource::kUdfAnchor},
    {"udf_4096", [](SparseDevice& d) { WriteUdfAnchor(d, 4096); }, 4096,
     SectorSizeSource::kUdfAnchor},
    {"udf_anchor_of_bad_checksum", [](SparseDevice& d) { WriteUdfAnchor(d, 2048, 256, false); },
     512, SectorSizeSource::kDefault},
    {"udf_anchor_naming_another_sector", [](SparseDevice& d) { WriteUdfAnchor(d, 2048, 1024); },
     512, SectorSizeSource::kDefault},
    // A boot sector at 0 decides before an anchor does.
    {"boot_sector_over_udf_anchor",
     [](SparseDevice& d) {
       WriteBootSector(d, 512);
       WriteUdfAnchor(d, 2048);
     },
     512, SectorSizeSource::kBootSector},
    {"nothing", [](SparseDevice&) {}, 512, SectorSizeSource::kDefault},
};

class ImageSectorSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ImageSectorSize, IsFoundFromWhatTheImageHolds) {
  const SizeCase& c = GetParam();
  SparseDevice image(kImageBytes / 512, 512);
  c.build(image);
  const SectorSizeChoice found = FindImageSectorSize(image);
  EXPECT_EQ(found.bytes, c.bytes);
  EXPECT_EQ(found.source, c.source);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageSectorSize, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImageSectorSize, ImageShorterThanAHeaderPositionIsNotReadPastItsEnd) {
  SparseDevice image(3, 512);  // 1536 bytes: the 1024 header would reach past the end
  WriteHeader(image, 512, 1, false);
  std::memset(image.Sector(1), 0, 512);
  EXPECT_EQ(FindImageSectorSize(image).source, SectorSizeSource::kDefault);
  SparseDevice one(1, 512);
  EXPECT_EQ(FindImageSectorSize(one).bytes, 512u);
}

TEST(ImageSectorSize, BootSectorOfSectorsLargerThanTheImageIsNotBelieved) {
  SparseDevice image(40, 512);  // 20,480 bytes
  WriteBootSector(image, 32768);
  EXPECT_EQ(FindImageSectorSize(image).bytes, 512u);
  EXPECT_EQ(FindImageSectorSize(image).source, SectorSizeSource::kDefault);
  WriteBootSector(image, 16384);
  EXPECT_EQ(FindImageSectorSize(image).bytes, 16384u);
}

// A container's recorded size yields only to a sound header elsewhere.
TEST(RecordedSectorSize, YieldsOnlyToASoundGptHeaderAtAnotherSize) {
  struct Case {
    const char* name;
    std::uint32_t recorded;
    void (*build)(SparseDevice&);
    std::uint32_t expected;
  } const cases[] = {
      {"4096_under_512", 512, [](SparseDevice& d) { WriteHeader(d, 4096, 1); }, 4096},
      {"agrees", 512, [](SparseDevice& d) { WriteHeader(d, 512, 1); }, 0},
      {"agrees_at_4096", 4096, [](SparseDevice& d) { WriteHeader(d, 4096, 1); }, 0},
      {"unsealed_elsewhere", 512, [](SparseDevice& d) { WriteHeader(d, 4096, 1, false); }, 0},
      {"no_gpt", 512, [](SparseDevice&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseDevice image(kImageBytes / 512, 512);
    c.build(image);
    EXPECT_EQ(GptSizeOverRecorded(image, c.recorded), c.expected);
  }
}

TEST(ImageSectorSize, MbrEntriesPastTheEndAreNotReadPastIt) {
  SparseDevice image(64, 512);
  std::uint8_t* mbr = image.Sector(0);
  mbr[446 + 4] = 0x0C;
  Put32(mbr, 446 + 8, 0xFFFFFFFFu);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  EXPECT_EQ(FindImageSectorSize(image).source, SectorSizeSource::kDefault);
}

}  // namespace
}  // namespace fatprobe
