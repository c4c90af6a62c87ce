// --hash in the engine, over disks held in memory: the media digest is
// the same with and without a scan (whose threads hand their chunks on in
// order), a read that fails leaves no digest but says why, and the
// volumes' digests cost linear work however many volumes overlap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "Bytes.h"
#include "DemoDisk.h"
#include "Device.h"
#include "Probe.h"

namespace fatprobe {
namespace {

// 16 MiB of zeros, whose reads fail from `failFrom` bytes on.
class ZeroDisk : public SparseDevice {
 public:
  explicit ZeroDisk(std::uint64_t failFrom) : SparseDevice(32768, 512), failFrom_(failFrom) {}
  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    if (offset + length > failFrom_) return false;
    return SparseDevice::ReadBytes(offset, length, out);
  }
  std::string LastError() const override { return "Input/output error"; }

 private:
  std::uint64_t failFrom_;
};

// md5sum of 16 MiB of zeros.
constexpr char kZerosMd5[] = "2c7ab85a893283e98c931e9511add182";

TEST(DiskHashes, MediaDigestWithAndWithoutAScanAndAfterAFailedRead) {
  if (!DigestsAvailable()) GTEST_SKIP() << "this build has no digest library";
  struct Case {
    const char* name;
    bool scan;
    std::uint64_t failFrom;
  } cases[] = {
      {"read whole, no scan", false, UINT64_MAX},
      {"read whole by a four-thread scan", true, UINT64_MAX},
      {"a read fails, no scan", false, 10u << 20},
      {"a read fails in the scan", true, 10u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZeroDisk disk(c.failFrom);
    ProbeRequest request;
    request.device = &disk;
    request.scan = c.scan;
    request.threads = 4;
    request.hashes = {DigestKind::kMd5};
    const DiskReport report = ProbeImage(request);
    ASSERT_FALSE(report.Failed()) << report.error;
    EXPECT_TRUE(report.hashed);
    if (c.failFrom == UINT64_MAX) {
      ASSERT_EQ(report.hashes.size(), 1u) << report.hashError;
      EXPECT_EQ(report.hashes[0].first, "md5");
      EXPECT_EQ(report.hashes[0].second, kZerosMd5);
      EXPECT_TRUE(report.hashError.empty());
    } else {
      EXPECT_TRUE(report.hashes.empty());
      EXPECT_NE(report.hashError.find("Input/output error"), std::string::npos)
          << report.hashError;
    }
  }
}

// A FAT12 boot sector of a 1.4 MiB volume, with a serial of its own, at
// every sector of a 1 MiB disk: 2048 volumes, each reaching the end, over
// one another. The bytes read are counted.
class EveryBootSectorDisk : public SparseDevice {
 public:
  EveryBootSectorDisk() : SparseDevice(2048, 512) {
    SparseDevice volume(2880, 512);
    WriteFatVolume(volume, {FatKind::kFat12, 0, 2880, 1, 1, 224, "OVERLAP", 0});
    for (std::uint64_t s = 0; s < 2048; ++s) {
      std::memcpy(Sector(s), volume.Sector(0), 512);
      Put32(Sector(s), 39, static_cast<std::uint32_t>(s + 1));
    }
  }
  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    read += length;
    return SparseDevice::ReadBytes(offset, length, out);
  }
  std::atomic<std::uint64_t> read{0};
};

TEST(DiskHashes, OverlappingVolumesAreReadOnceAndDigestedWithinABudget) {
  if (!DigestsAvailable()) GTEST_SKIP() << "this build has no digest library";
  const auto run = [](bool volumes, std::uint64_t& read) {
    EveryBootSectorDisk disk;
    ProbeRequest request;
    request.device = &disk;
    request.scan = true;
    request.hashes = {DigestKind::kMd5};
    request.hashVolumes = volumes;
    DiskReport report = ProbeImage(request);
    read = disk.read;
    return report;
  };
  std::uint64_t withoutVolumes = 0, withVolumes = 0;
  const DiskReport media = run(false, withoutVolumes);
  const DiskReport report = run(true, withVolumes);
  ASSERT_FALSE(report.Failed()) << report.error;
  ASSERT_EQ(report.rows.size(), 2048u);
  // One more pass over the sectors the volumes cover, not one per volume.
  EXPECT_LE(withVolumes - withoutVolumes, 1u << 20);
  // The first volume is the whole device; the others reach its end too.
  ASSERT_EQ(media.hashes.size(), 1u);
  EXPECT_EQ(report.rows[0].hashes, media.hashes);
  std::uint64_t digested = 0, refused = 0;
  for (const VolumeRow& row : report.rows) {
    if (!row.hashes.empty()) digested += (2048 - row.facts.start) * 512;
    else if (row.hashError.find("volumes overlap") != std::string::npos) ++refused;
  }
  EXPECT_LE(digested, 4u << 20);
  EXPECT_GT(refused, 2000u);
  EXPECT_NE(std::find(report.warnings.begin(), report.warnings.end(),
                      "the digests of " + std::to_string(refused) +
                          " volumes were not computed: the volumes overlap, and digesting them "
                          "all would take more than 4 times the bytes of the device"),
            report.warnings.end());
}

}  // namespace
}  // namespace fatprobe
