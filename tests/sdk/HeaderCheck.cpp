// Compiled, never run, by the public-header checks: a host that includes
// only the public header (with or without all of <windows.h> before or
// after it) implements a device, checks the version it loaded, holds an
// analyser the way the header shows, calls every kind of operation and
// reads the error records back, under the strictest warnings a host uses.
#if defined(KV_WINDOWS_FIRST)
#include <windows.h>
#endif

#include <KvFatAnalyser.h>

#if defined(KV_WINDOWS_AFTER)
#include <windows.h>
#endif

#include <memory>

#if defined(KV_WINDOWS_FIRST) || defined(KV_WINDOWS_AFTER)
// OLE's variant type and the volume types live side by side.
static_assert(VT_UNKNOWN == 13, "OLE's VT_UNKNOWN is untouched");
#endif
static_assert(static_cast<std::uint32_t>(VolumeType::VT_UNKNOWN) == 255, "volume type values");
static_assert(static_cast<std::uint32_t>(VolumeType::VT_UDF) == 9, "volume type values");
static_assert(KVFAT_VERSION == KVFAT_MAKE_VERSION(KV_PROJECT_MAJOR, KV_PROJECT_MINOR,
                                                  KV_PROJECT_PATCH),
              "the header's version is the project's");
static_assert(KVFAT_ERROR_STD_EXCEPTION == -10 && KVFAT_ERROR_UNKNOWN_EXCEPTION == -11,
              "error codes");

// Defined after every include, <windows.h> too, as a host writes it. Final,
// so that its own non-virtual destructor is safe.
class ZeroDevice final : public IStorageDevice {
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
  std::uint32_t GetSectorSize() override;
};

std::uint32_t ZeroDevice::GetSectorSize() { return 512; }

// A copy is a device of its own.
std::uint32_t CopiedSectorSize(ZeroDevice& device);
std::uint32_t CopiedSectorSize(ZeroDevice& device) {
  ZeroDevice copy(device);
  copy = device;
  return copy.GetSectorSize();
}

// The header's RAII pattern: one Release when the holder goes.
struct KvRelease {
  void operator()(IObject* object) const { object->Release(); }
};

int AnalyseOnce(LibraryHandle library, GetModuleVersionEntry version, GetModuleEntry entry,
                IStorageDevice* device, IErrorRecords* records);

int AnalyseOnce(LibraryHandle library, GetModuleVersionEntry version, GetModuleEntry entry,
                IStorageDevice* device, IErrorRecords* records) {
  // The same major version, and at least the one this host was built with.
  if (KVFAT_VERSION_MAJOR_OF(version()) != KVFAT_VERSION_MAJOR || version() < KVFAT_VERSION)
    return 3;
  IModule* module = entry(library);
  if (module == nullptr) return 1;
  IFATFileSystemAnalyserModule* fat = static_cast<IFATFileSystemAnalyserModule*>(
      module->QueryInterface(KVFAT_NAME_FAT_MODULE));
  if (fat == nullptr) return 1;
  FatAnalyserOptions options = *fat->GetOptions();
  options.checkDates = 1;
  fat->SetOptions(&options);
  IVolumeAnalyser* created = nullptr;
  if (fat->CreateVolumeAnalyser(device, 0, &created) != 0 || created == nullptr) return 1;
  std::unique_ptr<IVolumeAnalyser, KvRelease> analyser(created);
  const char* name = analyser->GetClassName();
  const bool known = analyser->GetVolumeType() != VolumeType::VT_UNKNOWN;
  std::uint32_t sinks = 0;
  static_cast<IFATFileSystemAnalyserModuleTable*>(fat)->GetEventSinks("x", &sinks);
  for (std::uint32_t i = 0; i < records->GetRecordCount(); ++i) {
    IErrorObject* record = records->GetRecord(i);
    if (record == nullptr) continue;
    std::unique_ptr<IObject, KvRelease> kept(record->Clone(nullptr));
    if (record->GetCode() == KVFAT_ERROR_STD_EXCEPTION && record->GetLine() == 0) return 4;
  }
  return (name != nullptr && known) ? 0 : 2;
}
