/* Compiled, never run, by the public-header checks: a C host that
 * includes only the public header (with or without all of <windows.h>
 * before or after it) fills a device table by position, checks the
 * version it loaded, calls every kind of operation through the tables and
 * reads the error records back. */
#if defined(KV_WINDOWS_FIRST)
#include <windows.h>
#endif

#include <stddef.h>

#include <KvFatAnalyser.h>

#if defined(KV_WINDOWS_AFTER)
#include <windows.h>
#endif

/* The header's version is the project's, and usable in #if. */
#if KVFAT_VERSION != KVFAT_MAKE_VERSION(KV_PROJECT_MAJOR, KV_PROJECT_MINOR, KV_PROJECT_PATCH)
#error "KVFAT_VERSION is not the project's version"
#endif
#if KVFAT_VERSION_MAJOR != KV_PROJECT_MAJOR || KVFAT_VERSION_MAJOR_OF(KVFAT_VERSION) != KV_PROJECT_MAJOR
#error "KVFAT_VERSION_MAJOR is not the project's major version"
#endif
typedef char KvVersionLayout[KVFAT_MAKE_VERSION(1, 2, 3) == 0x010203u ? 1 : -1];

/* Each entry sits in its slot: slot n at n table entries from the start. */
#define SLOT_AT(table, entry, n) \
  typedef char table##_##entry[offsetof(struct table, entry) == (n) * sizeof(void (*)(void)) ? 1 : -1];
SLOT_AT(IObjectVtbl, QueryInterface, 0)
SLOT_AT(IObjectVtbl, Clone, 3)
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
SLOT_AT(IErrorObjectVtbl, GetMessageText, 5)
SLOT_AT(IErrorObjectVtbl, GetLine, 10)
SLOT_AT(IErrorObjectVtbl, GetReportingModule, 12)
SLOT_AT(IKvErrorLogVtbl, AddError, 5)
SLOT_AT(IKvErrorLogVtbl, AllocateRecord, 7)
SLOT_AT(IErrorBaseVtbl, GetErrorLog, 5)
SLOT_AT(IErrorRecordsVtbl, GetRecordCount, 5)
SLOT_AT(IErrorRecordsVtbl, ClearRecords, 7)
typedef char KvErrorLogTable[sizeof(struct IKvErrorLogVtbl) == 8 * sizeof(void (*)(void)) ? 1 : -1];
typedef char KvErrorRecordsTable
    [sizeof(struct IErrorRecordsVtbl) == 8 * sizeof(void (*)(void)) ? 1 : -1];

KVFAT_BEGIN_CALLBACKS
static IObject* KVFAT_METHOD DeviceQuery(IStorageDevice* self, const char* name) {
  (void)name;
  return (IObject*)self;
}
static int32_t KVFAT_METHOD DeviceCount(IStorageDevice* self) {
  (void)self;
  return 0;
}
static IObject* KVFAT_METHOD DeviceClone(IStorageDevice* self, IObject* outer) {
  (void)self, (void)outer;
  return NULL;
}
static const char* KVFAT_METHOD DeviceClassName(IStorageDevice* self) {
  (void)self;
  return "ZeroDevice";
}
static int32_t KVFAT_METHOD DeviceRead(IStorageDevice* self, uint8_t* buffer, uint64_t first,
                                       uint64_t count, uint32_t size) {
  (void)self, (void)buffer, (void)first, (void)count, (void)size;
  return -1;
}
static int32_t KVFAT_METHOD DeviceReserved(IStorageDevice* self) {
  (void)self;
  return -1;
}
static uint32_t KVFAT_METHOD DeviceSectorSize(IStorageDevice* self) {
  (void)self;
  return 512;
}
KVFAT_END_CALLBACKS

/* One entry per slot, in slot order. */
static const struct IStorageDeviceVtbl kZeroDeviceTable = {
    DeviceQuery, DeviceCount, DeviceCount,    DeviceClone,
    DeviceClassName, DeviceRead, DeviceReserved, DeviceSectorSize};

int AnalyseOnce(LibraryHandle library, GetModuleVersionEntry version, GetModuleEntry entry,
                IErrorRecords* records);

int AnalyseOnce(LibraryHandle library, GetModuleVersionEntry version, GetModuleEntry entry,
                IErrorRecords* records) {
  IStorageDevice device = {&kZeroDeviceTable};
  IModule* module;
  IFATFileSystemAnalyserModule* fat;
  IVolumeAnalyser* analyser = NULL;
  FatAnalyserOptions options;
  uint32_t sinks = 0;
  uint32_t i;
  const char* name;
  /* The same major version, and at least the one this host was built with. */
  if (KVFAT_VERSION_MAJOR_OF(version()) != KVFAT_VERSION_MAJOR || version() < KVFAT_VERSION)
    return 3;
  module = entry(library);
  if (module == NULL) return 1;
  fat = (IFATFileSystemAnalyserModule*)module->lpVtbl->QueryInterface(
      module, KVFAT_NAME_FAT_MODULE);
  if (fat == NULL) return 1;
  options = *fat->lpVtbl->GetOptions(fat);
  options.checkTimes = 1;
  fat->lpVtbl->SetOptions(fat, &options);
  if (fat->lpVtbl->CreateVolumeAnalyser(fat, &device, 0, &analyser) != 0) return 1;
  name = KVFAT_CLASS_NAME(analyser);
  if (analyser->lpVtbl->GetClassName(analyser) != name) return 2;
  fat->lpVtbl->GetEventSinks(fat, "x", &sinks);
  if (analyser->lpVtbl->GetVolumeType(analyser) == KV_VT_UNKNOWN) return 2;
  analyser->lpVtbl->Release(analyser);
  for (i = 0; i < records->lpVtbl->GetRecordCount(records); ++i) {
    IErrorObject* record = records->lpVtbl->GetRecord(records, i);
    if (record != NULL && record->lpVtbl->GetCode(record) == KVFAT_ERROR_STD_EXCEPTION &&
        record->lpVtbl->GetMessageText(record)[0] == '\0')
      return 4;
  }
  return name != NULL ? 0 : 2;
}
