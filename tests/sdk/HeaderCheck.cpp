// Compiled, never run, by the public-header checks: a host that includes
// only the public header (with or without all of <windows.h> before or
// after it) implements a device and calls every kind of operation.
#if defined(KV_WINDOWS_FIRST)
#include <windows.h>
#endif

#include <KvFatAnalyser.h>

#if defined(KV_WINDOWS_AFTER)
#include <windows.h>
#endif

#if defined(KV_WINDOWS_FIRST) || defined(KV_WINDOWS_AFTER)
// OLE's variant type and the volume types live side by side.
static_assert(VT_UNKNOWN == 13, "OLE's VT_UNKNOWN is untouched");
#endif
static_assert(static_cast<std::uint32_t>(VolumeType::VT_UNKNOWN) == 255, "volume type values");
static_assert(static_cast<std::uint32_t>(VolumeType::VT_UDF) == 9, "volume type values");

#if !defined(KV_WINDOWS_AFTER)
// Defined before a later <windows.h> could rename the override.
class ZeroDevice : public IStorageDevice {
 public:
  IObject* QueryInterface(const char*) override { return nullptr; }
  std::int32_t Release() override { return 0; }
  std::int32_t AddRef() override { return 0; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "ZeroDevice"; }
  std::int32_t ReadSectors(std::uint8_t*, std::uint64_t, std::uint64_t, std::uint32_t) override {
    return -1;
  }
  std::int32_t ReservedOperation() override { return -1; }
  std::uint32_t GetSectorSize() override { return 512; }
};
#endif

int AnalyseOnce(LibraryHandle library, GetModuleEntry entry, IStorageDevice* device) {
  IModule* module = entry(library);
  if (module == nullptr) return 1;
  IFATFileSystemAnalyserModule* fat = static_cast<IFATFileSystemAnalyserModule*>(
      module->QueryInterface(KVFAT_NAME_FAT_MODULE));
  if (fat == nullptr) return 1;
  FatAnalyserOptions options = *fat->GetOptions();
  options.checkDates = 1;
  fat->SetOptions(&options);
  IVolumeAnalyser* analyser = nullptr;
  if (fat->CreateVolumeAnalyser(device, 0, &analyser) != 0 || analyser == nullptr) return 1;
  const char* name = analyser->GetClassName();
  const bool known = analyser->GetVolumeType() != VolumeType::VT_UNKNOWN;
  std::uint32_t sinks = 0;
  static_cast<IFATFileSystemAnalyserModuleTable*>(fat)->GetEventSinks("x", &sinks);
  analyser->Release();
  return (name != nullptr && known) ? 0 : 2;
}
