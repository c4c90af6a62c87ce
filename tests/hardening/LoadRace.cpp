// Loads the analyser library from several threads at once in a fresh
// process and calls its GetModule from each, so that the first loads, the
// start-up and the first fills of the name caches race each other. Every
// thread must get the same module object. Exits 0 when all agree.
//
// usage: kv_load_race [THREADS]
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "IFATFileSystemAnalyserModule.h"

namespace {

using GetModuleFunction = IModule* (*)(void*);

// A blank disk: every analysis reads, probes and gives VT_UNKNOWN.
class BlankDevice : public IStorageDevice {
 public:
  IObject* QueryInterface(const char*) override { return nullptr; }
  std::int32_t Release() override { return 0; }
  std::int32_t AddRef() override { return 0; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "BlankDevice"; }
  std::int32_t ReservedOperation() override { return -1; }
  std::uint32_t GetSectorSize() override { return 512; }
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t, std::uint64_t count,
                           std::uint32_t size) override {
    std::memset(buffer, 0, count * size);
    return 0;
  }
};

std::string LibraryPath() {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return "KvFATFileSystemAnalyser.dll";
  std::string path(self, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + "KvFATFileSystemAnalyser.dll";
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  if (threads < 1) {
    std::fprintf(stderr, "kv_load_race: bad thread count\n");
    return 2;
  }
  const std::string path = LibraryPath();
  std::atomic<int> waiting{threads};
  std::vector<IModule*> modules(static_cast<std::size_t>(threads), nullptr);
  std::vector<int> faults(static_cast<std::size_t>(threads), 0);

  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) {
        faults[t] = 1;
        return;
      }
      auto entry = reinterpret_cast<GetModuleFunction>(dlsym(library, "GetModule"));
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
                   faults[t] == 1 ? dlerror() : "wrong module object");
      return 1;
    }
  }
  return 0;
}
