// The analyser asked at every sector of an image, with no filter in front:
// what a scan costs when every sector goes through CreateVolumeAnalyser.
// With --blkid, libblkid probes every sector instead (vfat, udf and
// BitLocker only; TYPE, LABEL and UUID), one probe per thread.
//
//   kv_every_sector [--blkid] IMAGE [THREADS]   (THREADS default: one per core)
//
// The image is mapped read-only; the real KvFATFileSystemAnalyser.dll is
// loaded from beside this program. Prints the seconds taken and what was
// found, one line.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <blkid/blkid.h>

#include "IFATFileSystemAnalyserModule.h"
#include "Library.h"
#include "MemoryDevice.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "kv_every_sector: %s\n", message.c_str());
  return 1;
}

// Whether libblkid finds a volume at byte `offset` of the file open as `fd`.
int BlkidFinds(blkid_probe probe, int fd, std::uint64_t offset, std::uint64_t size) {
  // The window runs from the offset to the end of the image, so the caller must keep offset below
  // size. The answer is 1 for a volume, 0 for none and -1 for a failure, which includes
  // conflicting signatures.
  if (blkid_probe_set_device(probe, fd, static_cast<blkid_loff_t>(offset),
                             static_cast<blkid_loff_t>(size - offset)) != 0)
    return -1;
  if (blkid_do_safeprobe(probe) < 0) return -1;
  const char* type = nullptr;
  const char* label = nullptr;
  const char* uuid = nullptr;
  // The type alone decides the answer. The label and UUID are not used, but looking them up is
  // part of the work being timed.
  const bool typed = blkid_probe_lookup_value(probe, "TYPE", &type, nullptr) == 0;
  blkid_probe_lookup_value(probe, "LABEL", &label, nullptr);
  blkid_probe_lookup_value(probe, "UUID", &uuid, nullptr);
  return typed ? 1 : 0;
}

// Gives null when no probe can be made; otherwise the caller frees it. The settings stay with the
// probe while it is pointed at one sector after another.
blkid_probe NewBlkidProbe() {
  static char vfat[] = "vfat", udf[] = "udf", bitlocker[] = "BitLocker";
  static char* only[] = {vfat, udf, bitlocker, nullptr};
  blkid_probe probe = blkid_new_probe();
  if (probe == nullptr) return nullptr;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_enable_partitions(probe, 0);
  blkid_probe_set_superblocks_flags(probe,
                                    BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
  blkid_probe_filter_superblocks_type(probe, BLKID_FLTR_ONLYIN, only);
  return probe;
}

}  // namespace

int main(int argc, char** argv) {
  bool useBlkid = false;
  // Dropping the flag leaves IMAGE at argv[1] and THREADS at argv[2] in both forms of the command.
  if (argc > 1 && std::strcmp(argv[1], "--blkid") == 0) {
    useBlkid = true;
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) return Fail("usage: kv_every_sector [--blkid] IMAGE [THREADS]");
  unsigned threads = std::thread::hardware_concurrency();
  if (argc == 3) threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  // Zero arises when the core count is unknown and none was given, or when THREADS is not a
  // number, since strtoul then gives 0.
  if (threads == 0 || threads > 1024) return Fail("THREADS must be from 1 to 1024");

  const char* imagePath = argv[1];
  const int fd = open(imagePath, O_RDONLY);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) return Fail(std::string("cannot open ") + argv[1]);
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  if (size < 512) return Fail("the image holds no whole sector");
  // MAP_POPULATE brings the file's pages in before the clock starts, so the timed scan does not
  // begin with a cold image. The mapping stays valid after the descriptor is closed.
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return Fail("cannot map the image");
  close(fd);

  const std::string path = kv::test::BesideProgram("KvFATFileSystemAnalyser.dll");
  LibraryHandle library = kv::test::OpenLibrary(path);
  // Each step runs only if the one before succeeded, so a missing library, entry point or
  // interface ends in the same failure below. This happens with --blkid too, so the library must
  // be present in both modes.
  const GetModuleEntry entry = library != nullptr ? kv::test::FindGetModule(library) : nullptr;
  IModule* loaded = entry != nullptr ? entry(library) : nullptr;
  auto* module = loaded != nullptr ? static_cast<IFATFileSystemAnalyserModule*>(
                                         loaded->QueryInterface("IFATFileSystemAnalyserModule"))
                                   : nullptr;
  if (module == nullptr) return Fail("cannot load " + path);

  kv::test::MemoryDevice device(static_cast<const std::uint8_t*>(map), size);
  // A partial sector at the end is left out: 1300 bytes give 2 sectors.
  const std::uint64_t sectors = size / 512;
  constexpr std::uint64_t kBatch = 16384;
  std::atomic<std::uint64_t> next{0}, found{0}, failed{0};
  const auto analyse = [&] {
    std::uint64_t mine = 0, bad = 0;
    for (;;) {
      // Each fetch_add hands out a separate batch, so no sector is visited twice. Relaxed order is
      // enough because the counter publishes no other data. With 20000 sectors, the batches are 0
      // to 16383 and 16384 to 19999; the next claim gets 32768 and ends the loop.
      const std::uint64_t first = next.fetch_add(kBatch, std::memory_order_relaxed);
      if (first >= sectors) break;
      const std::uint64_t last = first + kBatch < sectors ? first + kBatch : sectors;
      for (std::uint64_t s = first; s < last; ++s) {
        IVolumeAnalyser* analyser = nullptr;
        if (module->CreateVolumeAnalyser(&device, s, &analyser) != 0 || analyser == nullptr) {
          ++bad;
          continue;
        }
        if (analyser->GetVolumeType() != VT_UNKNOWN) ++mine;
        analyser->Release();
      }
    }
    // Counts are kept per thread and added once at the end, which spares the threads from
    // contending over the shared totals at every sector.
    found += mine;
    failed += bad;
  };
  const auto probe = [&] {
    std::uint64_t mine = 0, bad = 0;
    // Opening the file again gives each thread its own file position, so the reads of one probe
    // cannot move that of another.
    const int own = open(imagePath, O_RDONLY);
    blkid_probe pr = own >= 0 ? NewBlkidProbe() : nullptr;
    for (; pr != nullptr;) {
      const std::uint64_t first = next.fetch_add(kBatch, std::memory_order_relaxed);
      if (first >= sectors) break;
      const std::uint64_t last = first + kBatch < sectors ? first + kBatch : sectors;
      for (std::uint64_t s = first; s < last; ++s) {
        const int answer = BlkidFinds(pr, own, s * 512, size);
        if (answer < 0) ++bad;
        mine += answer > 0 ? 1 : 0;
      }
    }
    // A thread without a probe claims no batch, and the others cover the sectors. It still counts
    // as one failure, so the run ends with exit code 1.
    if (pr == nullptr) ++bad;
    else blkid_free_probe(pr);
    if (own >= 0) close(own);
    found += mine;
    failed += bad;
  };
  // The two lambdas have different types, so std::function gives them a common one. Both capture
  // locals of main by reference, so the threads must be joined before those go away.
  const std::function<void()> worker = useBlkid ? std::function<void()>(probe) : analyse;

  // The time covers starting and joining the threads and, with --blkid, each thread's opening of
  // the file and making of its probe.
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;

  std::printf("%.3f s  %s  %llu sectors  %u threads  %llu volumes found  %llu failed\n",
              took.count(), useBlkid ? "libblkid" : "analyser",
              static_cast<unsigned long long>(sectors), threads,
              static_cast<unsigned long long>(found.load()),
              static_cast<unsigned long long>(failed.load()));
  // Only after the joins, since the device shared by the threads reads straight from this mapping.
  munmap(map, size);
  return failed.load() == 0 ? 0 : 1;
}
