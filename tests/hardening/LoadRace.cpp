// Loads the analyser library from several threads at once in a fresh
// process and calls its GetModule from each, so that the first loads, the
// start-up and the first fills of the name caches race each other. Every
// thread must get the same module object. Exits 0 when all agree.
//
// usage: kv_load_race [THREADS]
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "IFATFileSystemAnalyserModule.h"
#include "Library.h"
#include "MemoryDevice.h"

namespace {

// A blank disk: every analysis reads, probes and gives VT_UNKNOWN.
class BlankDevice : public kv::test::MemoryDevice {
 public:
  BlankDevice() : kv::test::MemoryDevice(std::vector<std::uint8_t>{}) {
    SetOutsideReads(kv::test::OutsideReads::kZeros);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  if (threads < 1) {
    std::fprintf(stderr, "kv_load_race: bad thread count\n");
    return 2;
  }
  const std::string path = kv::test::BesideProgram("KvFATFileSystemAnalyser.dll");
  std::atomic<int> waiting{threads};
  std::vector<IModule*> modules(static_cast<std::size_t>(threads), nullptr);
  std::vector<int> faults(static_cast<std::size_t>(threads), 0);

  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      LibraryHandle library = kv::test::OpenLibrary(path);
      if (library == nullptr) {
        faults[t] = 1;
        return;
      }
      const GetModuleEntry entry = kv::test::FindGetModule(library);
      IModule* module = entry != nullptr ? entry(library) : nullptr;
      modules[t] = module;
      if (module == nullptr || module->QueryInterface("IFATFileSystemAnalyserModule") != module) {
        faults[t] = 2;
        return;
      }
      BlankDevice device;
      IVolumeAnalyser* analyser = nullptr;
      auto* fat = static_cast<IFATFileSystemAnalyserModule*>(module);
      if (fat->CreateVolumeAnalyser(&device, 0, &analyser) != 0 ||
          analyser->QueryInterface("IVolumeAnalyser") != analyser ||
          analyser->GetVolumeType() != VT_UNKNOWN) {
        faults[t] = 3;
      }
      if (analyser != nullptr) analyser->Release();
    });
  }
  for (std::thread& t : pool) t.join();

  for (int t = 0; t < threads; ++t) {
    if (faults[t] != 0 || modules[t] != modules[0]) {
      std::fprintf(stderr, "kv_load_race: thread %d failed (%d): %s\n", t, faults[t],
                   faults[t] == 1 ? kv::test::LastLoadError().c_str() : "wrong module object");
      return 1;
    }
  }
  return 0;
}
