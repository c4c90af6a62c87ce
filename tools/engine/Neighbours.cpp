#include "Neighbours.h"

#if defined(KV_HAVE_BLKID)
#include <blkid/blkid.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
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

}  // namespace

bool CanNameNeighbours() noexcept { return true; }

bool NameNeighbour(const std::string& path, std::uint64_t offset, std::uint64_t size,
                   Neighbour& out) {
  if (size == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) ||
      size > static_cast<std::uint64_t>(INT64_MAX))
    return false;
  const FileDescriptor fd(OpenReadOnly(path));
  if (fd.get() < 0) return false;
  Probe probe(blkid_new_probe());
  if (!probe) return false;
  if (blkid_probe_set_device(probe.get(), fd.get(), static_cast<blkid_loff_t>(offset),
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

#else

bool CanNameNeighbours() noexcept { return false; }

bool NameNeighbour(const std::string&, std::uint64_t, std::uint64_t, Neighbour&) { return false; }

#endif

}  // namespace fatprobe
