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

// Standard input is probed through a descriptor of its own, so that
// closing it leaves fatprobe's standard input open.
int OpenReadOnly(const std::string& path) {
  if (path == "-") return fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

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

// A file of no name for the copied edges: in memory where the kernel has
// memfd_create, else a temporary file removed as it is made. Both are
// sparse, so a large partition costs only its edges.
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

// Copies `length` bytes at `from` of the device to `at` of `fd`, in pieces,
// so that a piece that cannot be read leaves zeros and the rest is copied.
bool CopyEdge(HostDevice& device, std::uint64_t from, std::uint64_t length, int fd,
              std::uint64_t at) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::uint8_t> buffer(kPiece);
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - done));
    if (device.ReadBytes(from + done, piece, buffer.data())) {
      for (std::size_t written = 0; written < piece;) {
        const ssize_t n = pwrite(fd, buffer.data() + written, piece - written,
                                 static_cast<off_t>(at + done + written));
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
      }
    }
    done += piece;
  }
  return true;
}

bool ProbeDescriptor(int fd, std::uint64_t offset, std::uint64_t size, Neighbour& out);

// exFAT boot sector fields libblkid's label search depends on.
constexpr std::size_t kExfatName = 3;                // 8 bytes, "EXFAT   "
constexpr std::size_t kExfatHeapOffset = 88;         // u32, sectors
constexpr std::size_t kExfatRootCluster = 96;        // u32, first cluster of the root directory
constexpr std::size_t kExfatBytesPerSectorShift = 108;   // u8, 9 to 12
constexpr std::size_t kExfatSectorsPerClusterShift = 109;  // u8, cluster at most 32 MiB

std::uint32_t Le32(const std::uint8_t* p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
         (static_cast<std::uint32_t>(p[at + 2]) << 16) |
         (static_cast<std::uint32_t>(p[at + 3]) << 24);
}

// An exFAT label lies in the root directory, in the cluster heap, which
// may start past the head copied: the byte range of the root directory's
// first cluster (at most kNeighbourEdgeBytes of it) within the `size`
// bytes of the region whose first sector is `boot`; {0, 0} for anything
// else.
std::pair<std::uint64_t, std::uint64_t> ExfatRootDirectory(const std::uint8_t* boot,
                                                           std::uint64_t size) {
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

}  // namespace

bool CanNameNeighbours() noexcept { return true; }

bool NameNeighbour(const std::string& path, std::uint64_t offset, std::uint64_t size,
                   Neighbour& out) {
  if (!Representable(offset, size)) return false;
  const FileDescriptor fd(OpenReadOnly(path));
  if (fd.get() < 0) return false;
  return ProbeDescriptor(fd.get(), offset, size, out);
}

bool NameNeighbour(HostDevice& device, std::uint64_t offset, std::uint64_t size, Neighbour& out) {
  if (!Representable(offset, size) || offset > device.SizeBytes() ||
      size > device.SizeBytes() - offset)
    return false;
  const FileDescriptor fd(AnonymousFile());
  if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return false;
  const std::uint64_t head = std::min(size, kNeighbourEdgeBytes);
  const std::uint64_t tail = std::min(size - head, kNeighbourEdgeBytes);
  if (!CopyEdge(device, offset, head, fd.get(), 0) ||
      !CopyEdge(device, offset + size - tail, tail, fd.get(), size - tail))
    return false;
  std::uint8_t boot[512] = {};
  if (size >= sizeof boot && device.ReadBytes(offset, sizeof boot, boot)) {
    const auto [at, length] = ExfatRootDirectory(boot, size);
    if (length != 0 && !CopyEdge(device, offset + at, length, fd.get(), at)) return false;
  }
  return ProbeDescriptor(fd.get(), 0, size, out);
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

bool NameNeighbour(const std::string&, std::uint64_t, std::uint64_t, Neighbour&) { return false; }

bool NameNeighbour(HostDevice&, std::uint64_t, std::uint64_t, Neighbour&) { return false; }

#endif

}  // namespace fatprobe
