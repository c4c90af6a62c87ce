/* Compiled, never run, by the public-header checks: a C host that
 * includes only the public header (with or without all of <windows.h>
 * before or after it) implements a device and calls every kind of
 * operation through the tables. */
#if defined(KV_WINDOWS_FIRST)
#include <windows.h>
#endif

#include <stddef.h>

#include <KvFatAnalyser.h>

#if defined(KV_WINDOWS_AFTER)
#include <windows.h>
#endif

/* Each entry sits in its slot: slot n at n table entries from the start. */
#define SLOT_AT(table, entry, n) \
  typedef char table##_##entry[offsetof(struct table, entry) == (n) * sizeof(void (*)(void)) ? 1 : -1];
SLOT_AT(IObjectVtbl, QueryInterface, 0)
SLOT_AT(IObjectVtbl, Clone, 3)
SLOT_AT(IObjectVtbl, GetClassName, 4)
SLOT_AT(IStorageDeviceVtbl, ReadSectors, 5)
SLOT_AT(IStorageDeviceVtbl, GetSectorSize, 7)
SLOT_AT(IVolumeAnalyserVtbl, GetVolumeType, 5)
SLOT_AT(IVolumeAnalyserVtbl, GetSerialNumber, 9)
SLOT_AT(IVolumeAnalyserVtbl, GetFirstDataSector, 15)
SLOT_AT(IVolumeAnalyserVtbl, Reserved7, 17)
SLOT_AT(IModuleVtbl, GetLibraryHandle, 6)
SLOT_AT(IFileSystemModuleVtbl, CreateVolumeAnalyser, 7)
SLOT_AT(IFATFileSystemAnalyserModuleVtbl, GetOptions, 8)
SLOT_AT(IFATFileSystemAnalyserModuleVtbl, SetOptions, 9)
SLOT_AT(IFATFileSystemAnalyserModuleVtbl, AddEventSink, 10)
SLOT_AT(IFATFileSystemAnalyserModuleVtbl, GetEventSinks, 11)

static int32_t KVFAT_METHOD DeviceRead(IStorageDevice* self, uint8_t* buffer, uint64_t first,
                                       uint64_t count, uint32_t size) {
  (void)self, (void)buffer, (void)first, (void)count, (void)size;
  return -1;
}
static uint32_t KVFAT_METHOD DeviceSectorSize(IStorageDevice* self) {
  (void)self;
  return 512;
}
static const char* KVFAT_METHOD DeviceClassName(IStorageDevice* self) {
  (void)self;
  return "ZeroDevice";
}

int AnalyseOnce(LibraryHandle library, GetModuleEntry entry, IStorageDevice* device);

int AnalyseOnce(LibraryHandle library, GetModuleEntry entry, IStorageDevice* device) {
  static struct IStorageDeviceVtbl table;
  IModule* module = entry(library);
  IFATFileSystemAnalyserModule* fat;
  IVolumeAnalyser* analyser = NULL;
  FatAnalyserOptions options;
  uint32_t sinks = 0;
  const char* name;
  table.ReadSectors = DeviceRead;
  table.GetSectorSize = DeviceSectorSize;
  table.GetClassName = DeviceClassName;
  (void)table;
  if (module == NULL) return 1;
  fat = (IFATFileSystemAnalyserModule*)module->lpVtbl->QueryInterface(
      module, KVFAT_NAME_FAT_MODULE);
  if (fat == NULL) return 1;
  options = *fat->lpVtbl->GetOptions(fat);
  options.checkTimes = 1;
  fat->lpVtbl->SetOptions(fat, &options);
  if (fat->lpVtbl->CreateVolumeAnalyser(fat, device, 0, &analyser) != 0) return 1;
  name = analyser->lpVtbl->GetClassName(analyser);
  fat->lpVtbl->GetEventSinks(fat, "x", &sinks);
  if (analyser->lpVtbl->GetVolumeType(analyser) == KV_VT_UNKNOWN) return 2;
  analyser->lpVtbl->Release(analyser);
  return name != NULL ? 0 : 2;
}
