/* A host of the FAT volume analyser module in C99: loads the module by its
 * path, analyses the volume at a sector of an image file and prints every
 * result. It checks the module's version before it asks for the module.
 *   example-host-c MODULE IMAGE [SECTOR] */
#if defined(_WIN32)
#include <windows.h>
#else
#define _FILE_OFFSET_BITS 64
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#endif

#include <KvFatAnalyser.h>

#include <stdio.h>
#include <stdlib.h>

/* The image file as the module's storage device: 512-byte sectors. */
typedef struct FileDevice {
  IStorageDevice base; /* first, so the device is also an IStorageDevice */
  FILE* file;
} FileDevice;

static int Seek(FILE* file, uint64_t offset) {
#if defined(_WIN32)
  return _fseeki64(file, (__int64)offset, SEEK_SET);
#else
  return fseeko(file, (off_t)offset, SEEK_SET);
#endif
}

/* The label is the disk's own bytes: whatever is not printable ASCII, and
 * the quote and backslash, are written as \xNN, so no byte of a disk
 * reaches the terminal as a control character. */
static void PrintLabel(const char* label) {
  const unsigned char* byte;
  printf("label \"");
  for (byte = (const unsigned char*)label; *byte != 0; ++byte) {
    if (*byte >= 0x20 && *byte < 0x7F && *byte != '"' && *byte != '\\')
      putchar(*byte);
    else
      printf("\\x%02X", (unsigned)*byte);
  }
  printf("\"\n");
}

/* The device's table entries; the brackets keep GCC quiet about thiscall
 * on plain C functions (32-bit Windows). */
KVFAT_BEGIN_CALLBACKS
static IObject* KVFAT_METHOD NoInterface(IStorageDevice* self, const char* name) {
  (void)self, (void)name;
  return NULL;
}
static int32_t KVFAT_METHOD NoCount(IStorageDevice* self) {
  (void)self;
  return 0;
}
static IObject* KVFAT_METHOD NoClone(IStorageDevice* self, IObject* outer) {
  (void)self, (void)outer;
  return NULL;
}
static const char* KVFAT_METHOD DeviceClassName(IStorageDevice* self) {
  (void)self;
  return "FileDevice";
}
static int32_t KVFAT_METHOD ReadFileSectors(IStorageDevice* self, uint8_t* buffer,
                                            uint64_t first, uint64_t count, uint32_t size) {
  FileDevice* device = (FileDevice*)self;
  size_t bytes = (size_t)(count * size);
  if (Seek(device->file, first * size) != 0) return -1;
  return fread(buffer, 1, bytes, device->file) == bytes ? 0 : -1;
}
static int32_t KVFAT_METHOD Unused(IStorageDevice* self) {
  (void)self;
  return -1;
}
static uint32_t KVFAT_METHOD SectorSize(IStorageDevice* self) {
  (void)self;
  return 512;
}
KVFAT_END_CALLBACKS

/* One entry per slot, in slot order. */
static const struct IStorageDeviceVtbl kFileDeviceTable = {
    NoInterface, NoCount, NoCount, NoClone, DeviceClassName, ReadFileSectors, Unused, SectorSize};

int main(int argc, char** argv) {
  FileDevice device;
  LibraryHandle library;
  GetModuleVersionEntry version = NULL;
  GetModuleEntry entry = NULL;
  IModule* module = NULL;
  IFATFileSystemAnalyserModule* fat = NULL;
  IVolumeAnalyser* analyser = NULL;
  uint64_t start;
  if (argc < 3) {
    fprintf(stderr, "usage: %s MODULE IMAGE [SECTOR]\n", argv[0]);
    return 2;
  }
  device.base.lpVtbl = &kFileDeviceTable;
  device.file = fopen(argv[2], "rb");
  if (device.file == NULL) {
    fprintf(stderr, "cannot open %s\n", argv[2]);
    return 1;
  }
#if defined(_WIN32)
  library = LoadLibraryA(argv[1]);
  if (library) {
    version = (GetModuleVersionEntry)(void (*)(void))GetProcAddress(
        (HMODULE)library, KVFAT_GET_MODULE_VERSION_EXPORT);
    entry = (GetModuleEntry)(void (*)(void))GetProcAddress((HMODULE)library,
                                                            KVFAT_GET_MODULE_EXPORT);
  }
#else
  library = dlopen(argv[1], RTLD_NOW);
  /* POSIX lets a data pointer from dlsym become a function pointer. */
  if (library) {
    *(void**)&version = dlsym(library, KVFAT_GET_MODULE_VERSION_EXPORT);
    *(void**)&entry = dlsym(library, KVFAT_GET_MODULE_EXPORT);
  }
#endif
  /* The same major version, and at least this header's: every operation
   * used here is there. A library without the export is 1.0.0. */
  if (library && (version == NULL || KVFAT_VERSION_MAJOR_OF(version()) != KVFAT_VERSION_MAJOR ||
                  version() < KVFAT_VERSION)) {
    fprintf(stderr, "%s is not version %s or a later %u.x\n", argv[1], KVFAT_VERSION_STRING,
            (unsigned)KVFAT_VERSION_MAJOR);
    return 1;
  }
  if (entry) module = entry(library);
  if (module)
    fat = (IFATFileSystemAnalyserModule*)module->lpVtbl->QueryInterface(module,
                                                                        KVFAT_NAME_FAT_MODULE);
  if (fat == NULL) {
    fprintf(stderr, "cannot load the analyser module %s\n", argv[1]);
    return 1;
  }
  start = argc > 3 ? strtoull(argv[3], NULL, 10) : 0;
  if (fat->lpVtbl->CreateVolumeAnalyser(fat, &device.base, start, &analyser) != 0 ||
      analyser == NULL) {
    fprintf(stderr, "the module could not create an analyser\n");
    return 1;
  }
  printf("type %u\n", (unsigned)analyser->lpVtbl->GetVolumeType(analyser));
  PrintLabel(analyser->lpVtbl->GetVolumeLabel(analyser));
  printf("serial %08llX\n", (unsigned long long)analyser->lpVtbl->GetSerialNumber(analyser));
  printf("total sectors %llu\n", (unsigned long long)analyser->lpVtbl->GetTotalSectors(analyser));
  printf("sectors per cluster %u\n", (unsigned)analyser->lpVtbl->GetSectorsPerCluster(analyser));
  printf("first data sector %u\n", (unsigned)analyser->lpVtbl->GetFirstDataSector(analyser));
  analyser->lpVtbl->Release(analyser); /* created with count 0: one Release destroys it */
  fclose(device.file);
  return 0;
}
