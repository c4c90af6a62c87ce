// A host of the FAT volume analyser module in C++11: loads the module by
// its path, analyses the volume at a sector of an image file and prints
// every result. It checks the module's version before it asks for the
// module, and holds the analyser in a std::unique_ptr that Releases it.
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
#include <memory>

namespace {

// The label is the disk's own bytes: whatever is not printable ASCII, and
// the quote and backslash, are written as \xNN, so no byte of a disk
// reaches the terminal as a control character.
void PrintLabel(const char* label) {
  std::printf("label \"");
  for (const char* c = label; *c != '\0'; ++c) {
    const unsigned byte = static_cast<unsigned char>(*c);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\')
      std::putchar(static_cast<int>(byte));
    else
      std::printf("\\x%02X", byte);
  }
  std::printf("\"\n");
}

// One Release when the holder goes: an analyser starts with count 0.
struct KvRelease {
  void operator()(IObject* object) const { object->Release(); }
};

}  // namespace

// The image file as the module's storage device: 512-byte sectors.
class FileDevice final : public IStorageDevice {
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
  auto find = [library](const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
  };
#else
  LibraryHandle library = dlopen(argv[1], RTLD_NOW);
  auto find = [library](const char* name) { return dlsym(library, name); };
#endif
  GetModuleVersionEntry version =
      library ? reinterpret_cast<GetModuleVersionEntry>(find(KVFAT_GET_MODULE_VERSION_EXPORT))
              : nullptr;
  GetModuleEntry entry =
      library ? reinterpret_cast<GetModuleEntry>(find(KVFAT_GET_MODULE_EXPORT)) : nullptr;
  // The same major version, and at least this header's: every operation
  // used here is there. A library without the export is 1.0.0.
  if (library && (version == nullptr || KVFAT_VERSION_MAJOR_OF(version()) != KVFAT_VERSION_MAJOR ||
                  version() < KVFAT_VERSION)) {
    std::fprintf(stderr, "%s is not version %s or a later %u.x\n", argv[1], KVFAT_VERSION_STRING,
                 static_cast<unsigned>(KVFAT_VERSION_MAJOR));
    return 1;
  }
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
  IVolumeAnalyser* created = nullptr;
  if (fat->CreateVolumeAnalyser(&device, start, &created) != 0 || created == nullptr) {
    std::fprintf(stderr, "the module could not create an analyser\n");
    return 1;
  }
  const std::unique_ptr<IVolumeAnalyser, KvRelease> analyser(created);
  std::printf("type %u\n", static_cast<unsigned>(analyser->GetVolumeType()));
  PrintLabel(analyser->GetVolumeLabel());
  std::printf("serial %08llX\n", static_cast<unsigned long long>(analyser->GetSerialNumber()));
  std::printf("total sectors %llu\n", static_cast<unsigned long long>(analyser->GetTotalSectors()));
  std::printf("sectors per cluster %u\n", static_cast<unsigned>(analyser->GetSectorsPerCluster()));
  std::printf("first data sector %u\n", static_cast<unsigned>(analyser->GetFirstDataSector()));
  return 0;
}
