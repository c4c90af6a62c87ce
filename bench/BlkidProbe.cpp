/*
 * Copies a device image into an anonymous memory file and asks libblkid about the part from the
 * offset to its end. The constructor fills the file and sets up the kept probe; the reused and
 * fresh calls then look up the same values, but only the fresh one also makes, configures and
 * frees a probe each time. Calls on one object share the descriptor, and all but the fresh one
 * share the kept probe, so they must not overlap.
 */
#include "BlkidProbe.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace kv::bench {

BlkidDevice::BlkidDevice(const std::vector<std::uint8_t>& bytes, std::int64_t offset)
    : offset_(offset), size_(static_cast<std::int64_t>(bytes.size()) - offset) {
  fd_ = memfd_create("kv-bench-volume", 0);
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(fd_, bytes.data() + done, bytes.size() - done);
    // A write may take only part of the data, hence the loop; a result of 0 counts as failure
    // because it would otherwise repeat forever.
    if (wrote <= 0) throw std::runtime_error("cannot fill the memfd");
    done += static_cast<std::size_t>(wrote);
  }
  probe_ = blkid_new_probe();
  if (probe_ == nullptr) throw std::runtime_error("blkid_new_probe failed");
  Configure(probe_);
}

BlkidDevice::~BlkidDevice() {
  if (probe_ != nullptr) blkid_free_probe(probe_);
  if (fd_ >= 0) close(fd_);
}

void BlkidDevice::Configure(blkid_probe probe) {
  static char vfat[] = "vfat", udf[] = "udf", bitlocker[] = "BitLocker";
  static char* only[] = {vfat, udf, bitlocker, nullptr};
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_enable_partitions(probe, 0);
  blkid_probe_set_superblocks_flags(probe,
                                    BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
  blkid_probe_filter_superblocks_type(probe, BLKID_FLTR_ONLYIN, only);
}

int BlkidDevice::LookUp(blkid_probe probe) {
  int found = 0;
  for (const char* name : {"TYPE", "LABEL", "UUID"}) {
    const char* value = nullptr;
    if (blkid_probe_lookup_value(probe, name, &value, nullptr) == 0 && value != nullptr) ++found;
  }
  return found;
}

int BlkidDevice::ProbeReused() {
  if (blkid_probe_set_device(probe_, fd_, offset_, size_) != 0) return -1;
  // A result of 1 means nothing was detected and goes on to a count of 0. Negative results, for an
  // error or for conflicting signatures, give -1.
  if (blkid_do_safeprobe(probe_) < 0) return -1;
  return LookUp(probe_);
}

int BlkidDevice::ProbeFresh() {
  blkid_probe probe = blkid_new_probe();
  if (probe == nullptr) return -1;
  int found = -1;
  if (blkid_probe_set_device(probe, fd_, offset_, size_) == 0) {
    Configure(probe);
    if (blkid_do_safeprobe(probe) >= 0) found = LookUp(probe);
  }
  blkid_free_probe(probe);
  return found;
}

// The looked-up strings belong to the probe, so they are copied before its next use. A failed
// probe gives the same empty facts as one that found nothing.
ProbeFacts BlkidDevice::Facts() {
  ProbeFacts facts;
  if (ProbeReused() < 0) return facts;
  const char* value = nullptr;
  if (blkid_probe_lookup_value(probe_, "TYPE", &value, nullptr) == 0) facts.type = value;
  if (blkid_probe_lookup_value(probe_, "LABEL", &value, nullptr) == 0) facts.label = value;
  if (blkid_probe_lookup_value(probe_, "UUID", &value, nullptr) == 0) facts.uuid = value;
  return facts;
}

}  // namespace kv::bench
