// Telling image formats apart by their first and last bytes: each signature
// is recognised, and near misses (a signature cut short, a VHD footer with a
// wrong checksum, or one that does not describe the file, in the last
// sector of a raw disk) stay raw.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/ImageFormat.h"

namespace fatprobe {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& text, std::size_t length = 512) {
  std::vector<std::uint8_t> bytes(std::max(length, text.size()), 0);
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

constexpr std::uint64_t kDiskBytes = 1u << 20;
constexpr std::uint8_t kFixed = 2, kDynamic = 3;

// A VHD footer: cookie, a few fields, and the checksum (u32 big-endian at
// 64) over the rest; `checksumDelta` spoils it. Its disk holds kDiskBytes.
std::vector<std::uint8_t> VhdFooter(std::uint32_t checksumDelta = 0,
                                    std::uint8_t diskType = kFixed) {
  std::vector<std::uint8_t> footer = Bytes("conectix");
  footer[11] = 2;  // features
  footer[13] = 1;  // format version 1.0
  for (int i = 0; i < 8; ++i)  // current size, u64 big-endian at 48
    footer[48 + i] = static_cast<std::uint8_t>(kDiskBytes >> (56 - 8 * i));
  footer[63] = diskType;
  std::uint32_t sum = 0;
  for (std::uint8_t b : footer) sum += b;
  const std::uint32_t checksum = ~sum + checksumDelta;
  for (int i = 0; i < 4; ++i) footer[64 + i] = static_cast<std::uint8_t>(checksum >> (24 - 8 * i));
  return footer;
}

std::vector<std::uint8_t> MbrSector() {
  std::vector<std::uint8_t> sector(512, 0);
  sector[510] = 0x55;
  sector[511] = 0xaa;
  return sector;
}

// The bytes of `text` at `offset` of a zeroed sector.
std::vector<std::uint8_t> At(std::size_t offset, const std::string& text) {
  std::vector<std::uint8_t> bytes(512, 0);
  std::memcpy(bytes.data() + offset, text.data(), text.size());
  return bytes;
}

// A UDIF trailer: "koly", version 4, header size 512 (u32 big-endian at 8).
std::vector<std::uint8_t> KolyTrailer(std::uint8_t headerSizeHigh = 2) {
  std::vector<std::uint8_t> trailer = Bytes("koly");
  trailer[7] = 4;
  trailer[10] = headerSizeHigh;
  return trailer;
}

struct SniffCase {
  const char* name;
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> tail;
  ImageFormat expected;
  std::uint64_t fileSize = kDiskBytes + 512;  // a fixed VHD's of VhdFooter()
};

std::vector<SniffCase> Cases() {
  const std::string ewf1("EVF\x09\x0d\x0a\xff\x00", 8);
  const std::string ewf2("EVF2\x0d\x0a\x81\x00", 8);
  std::vector<std::uint8_t> shortFooter = VhdFooter();
  shortFooter.pop_back();
  return {
      {"mbr_disk", MbrSector(), MbrSector(), ImageFormat::kRaw},
      {"ewf", Bytes(ewf1), MbrSector(), ImageFormat::kEwf},
      {"ewf2", Bytes(ewf2), MbrSector(), ImageFormat::kEwf},
      {"ewf_signature_cut_short", Bytes(ewf1.substr(0, 7), 7), {}, ImageFormat::kRaw},
      {"logical_evidence_is_no_disk", Bytes("LVF\x09\x0d\x0a\xff"), {}, ImageFormat::kRaw},
      {"qcow", Bytes("QFI\xfb"), {}, ImageFormat::kQcow},
      {"qcow_magic_alone_in_a_short_file", Bytes("QFI\xfb", 4), Bytes("QFI\xfb", 4),
       ImageFormat::kQcow},
      {"qcow_magic_cut_short", Bytes("QFI", 3), Bytes("QFI", 3), ImageFormat::kRaw},
      {"vhdx", Bytes("vhdxfile"), {}, ImageFormat::kVhdx},
      {"vmdk_sparse", Bytes("KDMV"), {}, ImageFormat::kVmdk},
      {"vmdk_esx_cow", Bytes("COWD"), {}, ImageFormat::kVmdk},
      {"vmdk_descriptor", Bytes("# Disk DescriptorFile\nversion=1\n"), {}, ImageFormat::kVmdk},
      {"vhd_dynamic_footer_copy_at_the_head", VhdFooter(), VhdFooter(), ImageFormat::kVhd},
      {"vhd_fixed_footer_at_the_tail", MbrSector(), VhdFooter(), ImageFormat::kVhd},
      // The footer of a fixed VHD of 1 MiB as the last sector of a larger
      // (or smaller) raw disk: it does not describe the file.
      {"fixed_footer_at_the_tail_of_a_larger_file", MbrSector(), VhdFooter(), ImageFormat::kRaw,
       64 * kDiskBytes},
      {"fixed_footer_at_the_tail_of_a_smaller_file", MbrSector(), VhdFooter(), ImageFormat::kRaw,
       kDiskBytes},
      // A dynamic VHD begins with a copy of its footer; one only at the tail
      // is no VHD.
      {"dynamic_footer_only_at_the_tail", MbrSector(), VhdFooter(0, kDynamic), ImageFormat::kRaw},
      {"dynamic_footer_at_the_head", VhdFooter(0, kDynamic), MbrSector(), ImageFormat::kVhd, 1024},
      {"cookie_with_a_wrong_checksum_at_the_tail", MbrSector(), VhdFooter(1), ImageFormat::kRaw},
      {"cookie_with_a_wrong_checksum_at_the_head", VhdFooter(0x100), MbrSector(),
       ImageFormat::kRaw},
      {"vhd_footer_cut_short", MbrSector(), shortFooter, ImageFormat::kRaw},
      {"empty", {}, {}, ImageFormat::kRaw},
      // Formats fatprobe refuses by name.
      {"vdi", At(64, "\x7f\x10\xda\xbe"), MbrSector(), ImageFormat::kVdi},
      {"vdi_banner_without_its_signature", Bytes("<<< Oracle VM VirtualBox Disk Image >>>\n"),
       {}, ImageFormat::kRaw},
      {"aff", Bytes(std::string("AFF10\r\n\0", 8)), {}, ImageFormat::kAff},
      {"aff4_member_at_the_head", Bytes("PK\x03\x04" + std::string(26, '\0') + "information.turtle"),
       {}, ImageFormat::kAff4},
      {"aff4_member_in_the_central_directory", Bytes("PK\x03\x04"),
       At(300, "PK\x01\x02information.turtle"), ImageFormat::kAff4},
      // Only the first and last kSniffLength bytes count, however many are given.
      {"aff4_member_past_the_bytes_sniffed", Bytes("PK\x03\x04" + std::string(600, '\0') +
                                                   "information.turtle", 1024),
       {}, ImageFormat::kRaw},
      {"zip_without_the_member_is_no_aff4", Bytes("PK\x03\x04"), At(300, "PK\x01\x02" "data.bin"),
       ImageFormat::kRaw},
      {"dmg", MbrSector(), KolyTrailer(), ImageFormat::kDmg},
      {"koly_with_a_wrong_header_size", MbrSector(), KolyTrailer(3), ImageFormat::kRaw},
      {"koly_not_in_the_last_sector", MbrSector(), At(0, "koly"), ImageFormat::kRaw, 1024},
      {"gzip", Bytes("\x1f\x8b\x08"), {}, ImageFormat::kGzip},
      {"xz", Bytes(std::string("\xfd" "7zXZ\0", 6)), {}, ImageFormat::kXz},
      {"zstd", Bytes("\x28\xb5\x2f\xfd"), {}, ImageFormat::kZstd},
      {"bzip2", Bytes("BZh91AY&SY"), {}, ImageFormat::kBzip2},
      {"bzip2_of_nothing", Bytes("BZh9\x17\x72\x45\x38\x50\x90"), {}, ImageFormat::kBzip2},
      {"bzh_text_is_no_bzip2", Bytes("BZh9 and some text"), {}, ImageFormat::kRaw},
      // A readable container keeps its reader whatever its tail holds.
      {"qcow_ending_in_a_koly_trailer", Bytes("QFI\xfb"), KolyTrailer(), ImageFormat::kQcow},
  };
}

class Sniffing : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniffing, NamesTheFormat) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(
      SniffImageFormat(c.head.data(), c.head.size(), c.tail.data(), c.tail.size(), c.fileSize),
      c.expected)
      << ImageFormatName(c.expected);
}

TEST(Sniffing, SaysWhyAFooterAtTheTailIsNotTaken) {
  const std::vector<std::uint8_t> footer = VhdFooter();
  EXPECT_EQ(UnusedVhdFooter(footer.data(), footer.size(), kDiskBytes + 512), "");
  EXPECT_EQ(UnusedVhdFooter(footer.data(), footer.size(), 64 * kDiskBytes),
            "its last sector is the footer of a fixed VHD of 1048576 bytes, which does not fit "
            "a file of 67108864 bytes; reading it as a raw image");
  const std::vector<std::uint8_t> spoiled = VhdFooter(1);
  EXPECT_EQ(UnusedVhdFooter(spoiled.data(), spoiled.size(), 64 * kDiskBytes), "");
}

TEST(Sniffing, EveryRefusedFormatSaysWhatItIsAndHowToReadIt) {
  for (ImageFormat format : {ImageFormat::kVdi, ImageFormat::kAff, ImageFormat::kAff4,
                             ImageFormat::kDmg, ImageFormat::kGzip, ImageFormat::kXz,
                             ImageFormat::kZstd, ImageFormat::kBzip2}) {
    const std::string reason = UnreadableFormatReason(format);
    EXPECT_NE(reason.find("which fatprobe cannot read; "), std::string::npos) << reason;
  }
  EXPECT_EQ(UnreadableFormatReason(ImageFormat::kVdi),
            "a VirtualBox VDI image, which fatprobe cannot read; convert it with qemu-img "
            "convert -O raw");
  for (ImageFormat format : {ImageFormat::kRaw, ImageFormat::kEwf, ImageFormat::kQcow})
    EXPECT_EQ(UnreadableFormatReason(format), "");
}

INSTANTIATE_TEST_SUITE_P(ImageFormat, Sniffing, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fatprobe
