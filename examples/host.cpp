// A host of the FAT volume analyser module in C++11: loads the module by
// its path, analyses the volume at a sector of an image file and prints
// every result.
//   example-host MODULE IMAGE [SECTOR]
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <KvFatAnalyser.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

// The image file as the module's storage device: 512-byte sectors.
class FileDevice : public IStorageDevice {
 public:
  explicit FileDevice(const char* path) : file_(path, std::ios::binary) {}
  bool IsOpen() const { return file_.is_open(); }

  IObject* QueryInterface(const char*) override { return nullptr; }
  std::int32_t Release() override { return 0; }  // lives on the stack
  std::int32_t AddRef() override { return 0; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "FileDevice"; }
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t first, std::uint64_t count,
                           std::uint32_t size) override {
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(first * size));
    file_.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count * size));
    return file_.gcount() == static_cast<std::streamsize>(count * size) ? 0 : -1;
  }
  std::int32_t ReservedOperation() override { return -1; }
  std::uint32_t GetSectorSize() override { return 512; }

 private:
  std::ifstream file_;
};

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODULE IMAGE [SECTOR]\n", argv[0]);
    return 2;
  }
  FileDevice device(argv[2]);
  if (!device.IsOpen()) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
#if defined(_WIN32)
  LibraryHandle library = LoadLibraryA(argv[1]);
  GetModuleEntry entry = library ? reinterpret_cast<GetModuleEntry>(reinterpret_cast<void*>(
                                       GetProcAddress(static_cast<HMODULE>(library),
                                                      KVFAT_GET_MODULE_EXPORT)))
                                 : nullptr;
#else
  LibraryHandle library = dlopen(argv[1], RTLD_NOW);
  GetModuleEntry entry =
      library ? reinterpret_cast<GetModuleEntry>(dlsym(library, KVFAT_GET_MODULE_EXPORT)) : nullptr;
#endif
  IModule* module = entry ? entry(library) : nullptr;
  IFATFileSystemAnalyserModule* fat =
      module ? static_cast<IFATFileSystemAnalyserModule*>(
                   module->QueryInterface(KVFAT_NAME_FAT_MODULE))
             : nullptr;
  if (fat == nullptr) {
    std::fprintf(stderr, "cannot load the analyser module %s\n", argv[1]);
    return 1;
  }
  const std::uint64_t start = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  IVolumeAnalyser* analyser = nullptr;
  if (fat->CreateVolumeAnalyser(&device, start, &analyser) != 0 || analyser == nullptr) {
    std::fprintf(stderr, "the module could not create an analyser\n");
    return 1;
  }
  std::printf("type %u\n", static_cast<unsigned>(analyser->GetVolumeType()));
  std::printf("label \"%s\"\n", analyser->GetVolumeLabel());
  std::printf("serial %08llX\n", static_cast<unsigned long long>(analyser->GetSerialNumber()));
  std::printf("total sectors %llu\n", static_cast<unsigned long long>(analyser->GetTotalSectors()));
  std::printf("sectors per cluster %u\n", static_cast<unsigned>(analyser->GetSectorsPerCluster()));
  std::printf("first data sector %u\n", static_cast<unsigned>(analyser->GetFirstDataSector()));
  analyser->Release();  // created with count 0: one Release destroys it
  return 0;
}
