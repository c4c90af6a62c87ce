// --hash in the engine, over disks held in memory: the media digest is
// the same with and without a scan (whose threads hand their chunks on in
// order), and a read that fails leaves no digest but says why.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace fatprobe
