/*
 * Builds each test volume and hands it over as bytes in memory. Two are filled in directly; the
 * rest are formatted by shell commands in a temporary folder, read back whole, and the folder is
 * removed when the building function ends, by return or by exception. A failing command or an
 * unreadable image stops the build with an exception. The root-chain image is also checked by
 * walking its cluster chain, so a label placed elsewhere is noticed before anything is measured.
 */
#include "BenchImages.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "ByteFields.h"

namespace kv::bench {
namespace {

class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/kv-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temp folder");
    path_ = pattern;
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A non-zero result covers both a failing tool and a shell that could not start. The tool's own
// output is dropped, so the exception carries the command. The variable set in front reaches one
// simple command only, not a chain of them.
void Run(const std::string& command) {
  // mtools refuses images whose geometry it cannot check; these are plain
  // superfloppies made just now.
  const std::string quiet = "MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  // The stream was opened at its end, so its position is the file size; reading needs the seek
  // back to 0 first.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    throw std::runtime_error("cannot read " + path);
  return bytes;
}

std::vector<std::uint8_t> NtfsLikeDevice() {
  std::vector<std::uint8_t> bytes(1 << 20, 0);
  std::uint8_t* s = bytes.data();
  const std::uint8_t head[] = {0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
  std::memcpy(s, head, sizeof head);
  s[11] = 0x00; s[12] = 0x02;  // 512 bytes per sector
  s[13] = 8;                   // sectors per cluster
  s[21] = 0xF8;                // media descriptor
  s[24] = 63; s[26] = 255;     // geometry
  // NTFS leaves the last sector out of its count: 1048576 / 512 - 1 = 2047, or 0x7FF, stored low
  // byte first as FF 07 and six zeros.
  const std::uint64_t total = bytes.size() / 512 - 1;
  for (int i = 0; i < 8; ++i) s[40 + i] = static_cast<std::uint8_t>(total >> (8 * i));
  s[48] = 4;                   // first MFT cluster
  s[64] = 0xF6;                // MFT record size: 2^10 bytes
  s[510] = 0x55; s[511] = 0xAA;
  return bytes;
}

}  // namespace

// Follows the root chain through the first FAT and scans the entries of each cluster. The volume
// must begin at byte 0 of the image, so an image with a non-zero start sector does not fit.
int Fat32LabelClusterIndex(const std::vector<std::uint8_t>& image) {
  const std::uint8_t* b = image.data();
  const std::uint32_t bps = kv::test::Get16(b + 11), spc = b[13];
  const std::uint32_t reserved = kv::test::Get16(b + 14), fats = b[16];
  const std::uint32_t fatSize = kv::test::Get32(b + 36);
  std::uint32_t cluster = kv::test::Get32(b + 44);
  const std::uint64_t clusterBytes = static_cast<std::uint64_t>(bps) * spc;
  const std::uint64_t dataStart = (reserved + static_cast<std::uint64_t>(fats) * fatSize) * bps;
  // Data clusters are numbered from 2, and values from 0x0FFFFFF0 up are reserved or end the
  // chain. The limit of 64 steps ends a chain that loops.
  for (int index = 0; index < 64 && cluster >= 2 && cluster < 0x0FFFFFF0; ++index) {
    const std::uint64_t at = dataStart + (cluster - 2) * clusterBytes;
    if (at + clusterBytes > image.size()) return -1;
    // Entries are 32 bytes long; a first byte of 0 marks an unused one and 0xE5 a deleted one. The
    // exact match on 0x08 passes over long-name entries, whose attribute byte is 0x0F.
    for (std::uint64_t e = at; e < at + clusterBytes; e += 32)
      if (b[e] != 0 && b[e] != 0xE5 && b[e + 11] == 0x08) return index;
    cluster = kv::test::Get32(b + reserved * bps + cluster * 4);
  }
  return -1;
}

std::vector<BenchVolume> MakeBenchVolumes() {
  TempFolder folder;
  const std::string& dir = folder.path();
  std::vector<BenchVolume> volumes;

  volumes.push_back({"zero", std::vector<std::uint8_t>(1 << 20, 0)});
  volumes.push_back({"ntfs-like", NtfsLikeDevice()});

  Run("mkfs.fat -F 12 -n BENCHFAT12 -i 1a2b3c4d -C '" + dir + "/fat12.img' 1440");
  volumes.push_back({"fat12", ReadFile(dir + "/fat12.img")});

  Run("mkfs.fat -F 16 -n BENCHFAT16 -i 2b3c4d5e -C '" + dir + "/fat16.img' 32768");
  volumes.push_back({"fat16", ReadFile(dir + "/fat16.img")});

  // One sector per cluster: 16 entries per root cluster. 32 short-named
  // files fill the root's first two clusters, so the label mlabel adds goes
  // into the third.
  const std::string fat32 = dir + "/fat32.img";
  // No -n here: a label set while formatting would take a root entry ahead of the files.
  Run("mkfs.fat -F 32 -s 1 -i 3c4d5e6f -C '" + fat32 + "' 65536");
  std::string files;
  for (int i = 0; i < 32; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/F%02d.TXT", i);
    Run("touch '" + dir + name + "'");
    files += " '" + dir + name + "'";
  }
  Run("mcopy -i '" + fat32 + "'" + files + " ::/");
  // Must follow the copy: the label then becomes entry 32, counted from 0, in cluster index 32 /
  // 16 = 2.
  Run("mlabel -i '" + fat32 + "' ::BENCHFAT32");
  volumes.push_back({"fat32-label-3rd-cluster", ReadFile(fat32)});
  if (Fat32LabelClusterIndex(volumes.back().bytes) != 2)
    throw std::runtime_error("the FAT32 label did not land in the third root cluster");

  // A volume found by a scan rather than by a table: mkfs.fat writes it at
  // sector 1001 of a larger file, and the analysis is asked about that sector.
  constexpr std::uint64_t kLostStart = 1001;
  const std::string lost = dir + "/lost-fat32.img";
  // Without -C, mkfs.fat needs an existing file. 80 MiB leaves room for the 1001 * 512 bytes in
  // front and the 64 MiB volume.
  Run("truncate -s 80M '" + lost + "'");
  Run("mkfs.fat -F 32 -s 1 -n LOSTFAT32 -i 4d5e6f70 --offset " + std::to_string(kLostStart) +
      " '" + lost + "' 65536");
  volumes.push_back({"fat32-lost-odd-sector", ReadFile(lost), kLostStart});
  return volumes;
}

}  // namespace kv::bench
