// The C++ side of python_bench.sh: the analysis that fatprobe.analyse asks
// for (the engine at one sector, as fatprobe --json --start does), timed
// here without Python, over the image held in memory and over the image
// file. Prints one JSON line: microseconds per call of each.
//
//   kv_engine_analyse IMAGE SECTOR CALLS
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Probe.h"

namespace {

// A disk already read into memory, as BytesIO holds it for the Python side.
class MemoryDevice final : public fatprobe::HostDevice {
 public:
  explicit MemoryDevice(std::vector<std::uint8_t> bytes)
      : HostDevice(bytes.size(), 512), bytes_(std::move(bytes)) {}
  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), length, out);
    return true;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

template <typename Call>
double MicrosecondsPerCall(unsigned calls, Call call) {
  const auto begin = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < calls; ++i) call();
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - begin;
  return spent.count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kv_engine_analyse IMAGE SECTOR CALLS\n");
    return 1;
  }
  const std::string image = argv[1];
  const std::uint64_t sector = std::strtoull(argv[2], nullptr, 10);
  const unsigned calls = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  std::ifstream file(image, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
  MemoryDevice memory(std::move(bytes));

  fatprobe::ProbeRequest inMemory;
  inMemory.device = &memory;
  inMemory.deviceName = image;
  inMemory.start = sector;
  inMemory.sectorSize = 512;
  fatprobe::ProbeRequest byPath;
  byPath.path = image;
  byPath.start = sector;
  byPath.sectorSize = 512;
  for (const fatprobe::ProbeRequest* request : {&inMemory, &byPath}) {
    const fatprobe::DiskReport report = fatprobe::ProbeImage(*request);
    if (report.Failed() || report.rows.empty()) {
      std::fprintf(stderr, "kv_engine_analyse: %s\n", report.error.c_str());
      return 1;
    }
  }
  const double memoryUs = MicrosecondsPerCall(calls, [&] { fatprobe::ProbeImage(inMemory); });
  const double fileUs = MicrosecondsPerCall(calls, [&] { fatprobe::ProbeImage(byPath); });
  std::printf("{\"memory_us\": %.2f, \"file_us\": %.2f}\n", memoryUs, fileUs);
  return 0;
}
