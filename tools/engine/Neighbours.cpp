#include "Neighbours.h"

#if defined(KV_HAVE_BLKID)
#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>
#endif

namespace fatprobe {

#if defined(KV_HAVE_BLKID)

namespace {

struct ProbeDeleter {
  void operator()(blkid_probe probe) const noexcept { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::string Value(blkid_probe probe, const char* name) {
  const char* data = nullptr;
  std::size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &data, &length) != 0 || data == nullptr) return {};
  // libblkid counts the terminating zero in the length.
  std::string value(data, length);
  while (!value.empty() && value.back() == '\0') value.pop_back();
  return value;
}

bool Representable(std::uint64_t offset, std::uint64_t size) {
  return size != 0 && offset <= static_cast<std::uint64_t>(INT64_MAX) &&
         size <= static_cast<std::uint64_t>(INT64_MAX);
}

bool ProbeDescriptor(int fd, std::uint64_t offset, std::uint64_t size, Neighbour& out);

// exFAT boot sector fields libblkid's label search depends on.
constexpr std::size_t kExfatName = 3;                // 8 bytes, "EXFAT   "
constexpr std::size_t kExfatHeapOffset = 88;         // u32, sectors
constexpr std::size_t kExfatRootCluster = 96;        // u32, first cluster of the root directory
constexpr std::size_t kExfatBytesPerSectorShift = 108;   // u8, 9 to 12
constexpr std::size_t kExfatSectorsPerClusterShift = 109;  // u8, cluster at most 32 MiB

// NTFS boot sector fields: where its $MFT lies, whose record 3 ($Volume)
// holds the label.
constexpr std::size_t kNtfsName = 3;                 // 8 bytes, "NTFS    "
constexpr std::size_t kNtfsBytesPerSector = 11;      // u16
constexpr std::size_t kNtfsSectorsPerCluster = 13;   // u8, or 2^(256 - it) bytes per cluster
constexpr std::size_t kNtfsMftCluster = 48;          // u64
// The first records of the $MFT, up to $Volume, with room for 4 KiB records.
constexpr std::uint64_t kNtfsMftHeadBytes = 64 * 1024;

std::uint16_t Le16(const std::uint8_t* p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

std::uint32_t Le32(const std::uint8_t* p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
         (static_cast<std::uint32_t>(p[at + 2]) << 16) |
         (static_cast<std::uint32_t>(p[at + 3]) << 24);
}

std::uint64_t Le64(const std::uint8_t* p, std::size_t at) {
  return static_cast<std::uint64_t>(Le32(p, at)) |
         (static_cast<std::uint64_t>(Le32(p, at + 4)) << 32);
}

using Span = std::pair<std::uint64_t, std::uint64_t>;  // bytes from a region's start, length

// An exFAT label lies in the root directory, in the cluster heap, which
// may start past the head copied: the byte range of the root directory's
// first cluster (at most kNeighbourEdgeBytes of it) within the `size`
// bytes of the region whose first sector is `boot`; {0, 0} for anything
// else.
Span ExfatRootDirectory(const std::uint8_t* boot, std::uint64_t size) {
  if (std::memcmp(boot + kExfatName, "EXFAT   ", 8) != 0) return {0, 0};
  const unsigned sectorShift = boot[kExfatBytesPerSectorShift];
  const unsigned clusterShift = boot[kExfatSectorsPerClusterShift];
  const std::uint32_t root = Le32(boot, kExfatRootCluster);
  if (sectorShift < 9 || sectorShift > 12 || sectorShift + clusterShift > 25 || root < 2)
    return {0, 0};
  // At most 2^32 sectors and 2^32 clusters of 2^25 bytes: no product wraps.
  const std::uint64_t at =
      (static_cast<std::uint64_t>(Le32(boot, kExfatHeapOffset)) << sectorShift) +
      (static_cast<std::uint64_t>(root - 2) << (sectorShift + clusterShift));
  if (at >= size) return {0, 0};
  const std::uint64_t cluster = std::uint64_t{1} << (sectorShift + clusterShift);
  return {at, std::min({cluster, kNeighbourEdgeBytes, size - at})};
}

// The head of an NTFS volume's $MFT within the `size` bytes of the region
// whose first sector is `boot`; {0, 0} for anything else.
Span NtfsMftHead(const std::uint8_t* boot, std::uint64_t size) {
  if (std::memcmp(boot + kNtfsName, "NTFS    ", 8) != 0) return {0, 0};
  const std::uint64_t bytesPerSector = Le16(boot, kNtfsBytesPerSector);
  const std::uint8_t perCluster = boot[kNtfsSectorsPerCluster];
  if (bytesPerSector < 256 || bytesPerSector > 4096 || perCluster == 0) return {0, 0};
  const std::uint64_t cluster = perCluster <= 0x80 ? bytesPerSector * perCluster
                                : 256u - perCluster < 32 ? std::uint64_t{1} << (256u - perCluster)
                                                         : 0;
  const std::uint64_t lcn = Le64(boot, kNtfsMftCluster);
  if (cluster == 0 || lcn >= size / cluster) return {0, 0};
  const std::uint64_t at = lcn * cluster;
  return {at, std::min(kNtfsMftHeadBytes, size - at)};
}

// A file of no name: in memory where the kernel has memfd_create, else a
// temporary file removed as it is made. Both are sparse, so a large device
// costs only what is copied into it.
int AnonymousFile() {
#if defined(MFD_CLOEXEC)
  const int memory = memfd_create("fatprobe-neighbour", MFD_CLOEXEC);
  if (memory >= 0) return memory;
#endif
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return -1;
  const int fd = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
  std::fclose(file);
  return fd;
}

bool AllZero(const std::uint8_t* p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

// The sparse copy of a device that is not a raw file: pieces of kPiece
// bytes, each copied at most once a run, so that all the probes of a run
// together read no more than the device holds. A piece that cannot be read
// stays zeros, and one of zeros is not written.
struct NeighbourNamer::Copy {
  static constexpr std::uint64_t kPiece = 64 * 1024;

  explicit Copy(HostDevice& device) : device(device), fd(AnonymousFile()) {
    if (fd.get() >= 0 && ftruncate(fd.get(), static_cast<off_t>(device.SizeBytes())) != 0)
      failed = true;
  }

  bool Usable() const { return fd.get() >= 0 && !failed; }

  void Ensure(std::uint64_t from, std::uint64_t length) {
    const std::uint64_t end = device.SizeBytes();
    if (failed || from >= end || length == 0) return;
    length = std::min(length, end - from);
    for (const ByteRange& data : device.DataRanges(from, length)) {
      if (data.length == 0) continue;
      const std::uint64_t last = (data.offset + data.length - 1) / kPiece;
      for (std::uint64_t piece = data.offset / kPiece; piece <= last && !failed; ++piece)
        if (copied.insert(piece).second) CopyPiece(piece);
    }
  }

  void CopyPiece(std::uint64_t piece) {
    const std::uint64_t at = piece * kPiece;
    const std::size_t n = static_cast<std::size_t>(std::min(kPiece, device.SizeBytes() - at));
    buffer.resize(kPiece);
    if (!device.ReadBytes(at, n, buffer.data()) || AllZero(buffer.data(), n)) return;
    for (std::size_t written = 0; written < n;) {
      const ssize_t w = pwrite(fd.get(), buffer.data() + written, n - written,
                               static_cast<off_t>(at + written));
      if (w <= 0) {
        failed = true;
        return;
      }
      written += static_cast<std::size_t>(w);
    }
  }

  HostDevice& device;
  FileDescriptor fd;
  bool failed = false;
  std::unordered_set<std::uint64_t> copied;
  std::vector<std::uint8_t> buffer;
};

bool CanNameNeighbours() noexcept { return true; }

NeighbourNamer::NeighbourNamer(HostDevice& device) : device_(device) {}

NeighbourNamer::~NeighbourNamer() = default;

bool NeighbourNamer::Name(std::uint64_t offset, std::uint64_t size, Neighbour& out) {
  if (!Representable(offset, size) || offset > device_.SizeBytes() ||
      size > device_.SizeBytes() - offset)
    return false;
  if (const int own = device_.Descriptor(); own >= 0) return ProbeDescriptor(own, offset, size, out);
  if (!copy_) copy_ = std::make_unique<Copy>(device_);
  if (!copy_->Usable()) return false;
  const std::uint64_t head = std::min(size, kNeighbourEdgeBytes);
  const std::uint64_t tail = std::min(size - head, kNeighbourEdgeBytes);
  copy_->Ensure(offset, head);
  copy_->Ensure(offset + size - tail, tail);
  std::uint8_t boot[512] = {};
  if (size >= sizeof boot && device_.ReadBytes(offset, sizeof boot, boot)) {
    for (const Span& part : {ExfatRootDirectory(boot, size), NtfsMftHead(boot, size)})
      if (part.second != 0) copy_->Ensure(offset + part.first, part.second);
  }
  if (!copy_->Usable()) return false;
  return ProbeDescriptor(copy_->fd.get(), offset, size, out);
}

bool NameNeighbour(HostDevice& device, std::uint64_t offset, std::uint64_t size, Neighbour& out) {
  NeighbourNamer namer(device);
  return namer.Name(offset, size, out);
}

namespace {

bool ProbeDescriptor(int fd, std::uint64_t offset, std::uint64_t size, Neighbour& out) {
  Probe probe(blkid_new_probe());
  if (!probe) return false;
  if (blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(offset),
                             static_cast<blkid_loff_t>(size)) != 0)
    return false;
  blkid_probe_enable_superblocks(probe.get(), 1);
  int flags = BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_VERSION;
#if defined(BLKID_SUBLKS_FSINFO)
  // The file system's own size (FSSIZE), from libblkid 2.39 on.
  flags |= BLKID_SUBLKS_FSINFO;
#endif
  blkid_probe_set_superblocks_flags(probe.get(), flags);
  blkid_probe_enable_partitions(probe.get(), 0);
  // 0: one answer; 1: nothing; -2: two file systems claim the region.
  if (blkid_do_safeprobe(probe.get()) != 0) return false;

  Neighbour n;
  n.type = Value(probe.get(), "TYPE");
  if (n.type.empty()) return false;
  n.label = Value(probe.get(), "LABEL");
  n.uuid = Value(probe.get(), "UUID");
  n.sizeBytes = size;
  const std::string fsSize = Value(probe.get(), "FSSIZE");
  if (!fsSize.empty()) {
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(fsSize.c_str(), &end, 10);
    if (end != nullptr && *end == '\0' && bytes != 0) {
      n.sizeBytes = bytes;
      n.sizeFromFileSystem = true;
    }
  }
  const int count = blkid_probe_numof_values(probe.get());
  for (int i = 0; i < count; ++i) {
    const char* name = nullptr;
    const char* data = nullptr;
    std::size_t length = 0;
    if (blkid_probe_get_value(probe.get(), i, &name, &data, &length) != 0 || name == nullptr ||
        data == nullptr)
      continue;
    std::string value(data, length);
    while (!value.empty() && value.back() == '\0') value.pop_back();
    n.values.emplace_back(name, std::move(value));
  }
  out = std::move(n);
  return true;
}

}  // namespace

#else

bool CanNameNeighbours() noexcept { return false; }

struct NeighbourNamer::Copy {};

NeighbourNamer::NeighbourNamer(HostDevice& device) : device_(device) {}

NeighbourNamer::~NeighbourNamer() = default;

bool NeighbourNamer::Name(std::uint64_t, std::uint64_t, Neighbour&) { return false; }

bool NameNeighbour(HostDevice&, std::uint64_t, std::uint64_t, Neighbour&) { return false; }

#endif

}  // namespace fatprobe
