// libblkid probing the same bytes for the same facts as the analyser: only
// the vfat, udf and BitLocker probers enabled, TYPE, LABEL and UUID asked for.
// The bytes live in a memfd, which libblkid reads like any regular file.
#pragma once

#include <blkid/blkid.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kv::bench {

struct ProbeFacts {
  std::string type;  // empty: nothing found
  std::string label;
  std::string uuid;
};

class BlkidDevice {
 public:
  // The probe looks at the bytes from `offset` on, as a scan points it at
  // the sector where it asks.
  explicit BlkidDevice(const std::vector<std::uint8_t>& bytes, std::int64_t offset = 0);
  ~BlkidDevice();
  BlkidDevice(const BlkidDevice&) = delete;
  BlkidDevice& operator=(const BlkidDevice&) = delete;

  // One probe kept for every call, as a scanning program keeps it: each
  // call points it at the device again (which drops its buffers), probes,
  // and looks the three values up. Gives how many of them were found.
  int ProbeReused();
  // A probe made, set up, used and freed within the call.
  int ProbeFresh();
  // The facts of one probe, for checking against the analyser.
  ProbeFacts Facts();

 private:
  static void Configure(blkid_probe probe);
  int LookUp(blkid_probe probe);

  int fd_ = -1;
  std::int64_t offset_ = 0;
  std::int64_t size_ = 0;
  blkid_probe probe_ = nullptr;
};

}  // namespace kv::bench
