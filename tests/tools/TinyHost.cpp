// A host of the analyser module built by the install test against the
// installed headers alone: it loads the installed module by its file name,
// analyses sector 0 of an image file read into memory, and prints
// "<type> <label> <serial>".
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "IFATFileSystemAnalyserModule.h"
#include "ModuleEntry.h"

namespace {

// Serves a whole image from memory through the storage interface, while main looks up the module's
// entry point, queries it for the FAT interface and has that create an analyser over the device.
// The device is a local of main, so its reference counting does nothing; it outlives the analyser,
// which main releases before returning. The exit code is 2 for a wrong argument count and 1 when
// loading or analysis fails.
class MemoryDevice : public IStorageDevice {
 public:
  explicit MemoryDevice(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  IObject* QueryInterface(const char*) override { return nullptr; }
  std::int32_t Release() override { return 0; }
  std::int32_t AddRef() override { return 0; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "MemoryDevice"; }
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t first, std::uint64_t count,
                           std::uint32_t size) override {
    // Dividing keeps count * size from overflowing, and a count that passes keeps the subtraction
    // below from wrapping. With 1536 bytes, 512-byte sectors and a count of 2, first may be at
    // most (1536 - 1024) / 512 = 1.
    if (size == 0 || count > bytes_.size() / size) return -1;
    if (first > (bytes_.size() - count * size) / size) return -1;
    std::memcpy(buffer, bytes_.data() + first * size, count * size);
    return 0;
  }
  std::int32_t ReservedOperation() override { return -1; }
  std::uint32_t GetSectorSize() override { return 512; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // A file that cannot be opened gives an empty device, whose sector reads then fail.
  std::ifstream in(argv[1], std::ios::binary);
  MemoryDevice device(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  // RTLD_NOW resolves every symbol here, so a missing one is reported by dlerror below.
  void* library = dlopen("KvFATFileSystemAnalyser.dll", RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  // A failed step leaves null for the next, so one test before the analyser is created covers them
  // all.
  auto entry = reinterpret_cast<GetModuleEntry>(dlsym(library, kGetModuleExport));
  IModule* module = entry != nullptr ? entry(library) : nullptr;
  auto* fat = module != nullptr ? static_cast<IFATFileSystemAnalyserModule*>(
                                      module->QueryInterface("IFATFileSystemAnalyserModule"))
                                : nullptr;
  IVolumeAnalyser* analyser = nullptr;
  if (fat == nullptr || fat->CreateVolumeAnalyser(&device, 0, &analyser) != 0) return 1;
  std::printf("%u %s %08llX\n", static_cast<unsigned>(analyser->GetVolumeType()),
              analyser->GetVolumeLabel(),
              static_cast<unsigned long long>(analyser->GetSerialNumber()));
  analyser->Release();
  return 0;
}
