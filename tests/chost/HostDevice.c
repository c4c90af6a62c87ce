/*
 * Serves an image, from an open file or from memory, as a sector device reached through a table of
 * function pointers, with a small counted object beside it. HostDeviceOpen or HostDeviceInitBytes
 * must fill a device before its address is handed out, because the slots accept it only by the
 * magic written there. The slots note what they were asked in counters of the same struct, which
 * the host reads afterwards.
 */
#if !defined(_WIN32)
/* Must stand before the first system header: it makes off_t 64 bits wide on 32-bit glibc systems,
   so that fseeko reaches past 2 GiB. */
#define _FILE_OFFSET_BITS 64
#endif

#include "HostDevice.h"

#include <string.h>

enum { kDeviceMagic = 0x44455643u };

#if defined(_WIN32)
#define SeekTo(file, offset) _fseeki64((file), (__int64)(offset), SEEK_SET)
#define TellEnd(file) ((uint64_t)(_fseeki64((file), 0, SEEK_END) == 0 ? _ftelli64(file) : -1))
#else
#define SeekTo(file, offset) fseeko((file), (off_t)(offset), SEEK_SET)
#define TellEnd(file) ((uint64_t)(fseeko((file), 0, SEEK_END) == 0 ? ftello(file) : -1))
#endif

/* Nothing here resets it and all devices share it, so a caller compares its value before and after
   a call. */
uint32_t hostDeviceBadSelf = 0;

/* The device behind `self`, or null (counted) when the module passed some
 * other pointer as the object, as a mismatched calling convention would. */
static HostDevice* AsDevice(void* self) {
  HostDevice* device = (HostDevice*)self;
  if (device != NULL && device->magic == kDeviceMagic) return device;
  ++hostDeviceBadSelf;
  return NULL;
}

static void CountContractCall(void* self) {
  HostDevice* device = AsDevice(self);
  if (device != NULL) ++device->contractCalls;
}

static void* KV_THISCALL DeviceQueryInterface(void* self, const char* name) {
  (void)name;
  CountContractCall(self);
  return NULL;
}

static int32_t KV_THISCALL DeviceCount(void* self) {
  CountContractCall(self);
  return 0;
}

static void* KV_THISCALL DeviceClone(void* self, void* outer) {
  (void)outer;
  CountContractCall(self);
  return NULL;
}

static const char* KV_THISCALL DeviceClassName(void* self) {
  CountContractCall(self);
  return "HostDevice";
}

static int32_t KV_THISCALL DeviceReadSectors(void* self, uint8_t* buffer, uint64_t firstSector,
                                             uint64_t sectorCount, uint32_t sectorSize) {
  HostDevice* device = AsDevice(self);
  if (device == NULL) return -1;
  /* Counted before the bounds are tested, so a refused read counts too and the first request is
     recorded even when it fails. */
  if (device->reads++ == 0) {
    device->firstReadSector = firstSector;
    device->firstReadCount = sectorCount;
    device->firstReadSize = sectorSize;
  }
  /* Every bound below is checked before it is multiplied, so no sector
   * number or count from the module can wrap the arithmetic. */
  if ((device->file == NULL && device->bytes == NULL) || sectorSize == 0 ||
      firstSector < device->base ||
      sectorCount > device->imageBytes / sectorSize) {
    ++device->failedReads;
    return -1;
  }
  const uint64_t length = sectorCount * sectorSize;
  const uint64_t sector = firstSector - device->base;
  /* Whole sectors only: with 1000 bytes and 512-byte sectors, one sector gives (1000 - 512) / 512
     = 0, so only sector 0 can be read and the last 488 bytes cannot. The subtraction cannot wrap,
     as the count check keeps length within imageBytes. */
  if (sector > (device->imageBytes - length) / sectorSize) {
    ++device->failedReads;
    return -1;
  }
  if (device->bytes != NULL) {
    memcpy(buffer, device->bytes + sector * sectorSize, (size_t)length);
    return 0;
  }
  /* Seeking before each read lets sectors be asked for in any order; opening left the position at
     the end of the file. */
  if (SeekTo(device->file, sector * sectorSize) != 0 ||
      fread(buffer, 1, (size_t)length, device->file) != (size_t)length) {
    ++device->failedReads;
    return -1;
  }
  return 0;
}

static uint32_t KV_THISCALL DeviceSectorSize(void* self) {
  HostDevice* device = AsDevice(self);
  if (device == NULL) return 512;
  ++device->sizeQueries;
  return device->sectorSize;
}

/* Position is what callers go by, so the order must match HostDeviceTable. DeviceCount fills
   Release, AddRef and the unused slot: the device keeps no reference count, and its lifetime is
   the host's affair. */
static const HostDeviceTable kDeviceTable = {
    DeviceQueryInterface, DeviceCount,       DeviceCount,     DeviceClone,
    DeviceClassName,      DeviceReadSectors, DeviceCount,     DeviceSectorSize,
};

static void InitDevice(HostDevice* device, uint32_t sectorSize, uint64_t base) {
  /* Overwrites a file pointer still held, so an open device must be closed before it is set up
     again. */
  memset(device, 0, sizeof *device);
  device->table = &kDeviceTable;
  device->magic = kDeviceMagic;
  device->sectorSize = sectorSize;
  device->base = base;
}

int HostDeviceOpen(HostDevice* device, const char* path, uint32_t sectorSize, uint64_t base) {
  InitDevice(device, sectorSize, base);
  device->file = fopen(path, "rb");
  if (device->file == NULL) return -1;
  device->imageBytes = TellEnd(device->file);
  if (device->imageBytes == (uint64_t)-1) {
    /* Closing also nulls the file pointer, so after either failure device->file is null and the
       caller has nothing to close. */
    HostDeviceClose(device);
    return -1;
  }
  return 0;
}

void HostDeviceInitBytes(HostDevice* device, const uint8_t* bytes, uint64_t length) {
  InitDevice(device, 512, 0);
  device->bytes = bytes;
  device->imageBytes = length;
}

void HostDeviceClose(HostDevice* device) {
  if (device->file != NULL) fclose(device->file);
  /* Null makes a second close do nothing and later reads fail instead of using a closed stream. */
  device->file = NULL;
}

/* The sink: an object of the contract alone. */
typedef struct HostSinkTable {
  QueryInterfaceFn QueryInterface;
  CountFn Release;
  CountFn AddRef;
  CloneFn Clone;
  TextFn GetClassName;
} HostSinkTable;

static void* KV_THISCALL SinkQueryInterface(void* self, const char* name) {
  HostSink* sink = (HostSink*)self;
  ++sink->queries;
  /* Only the first character is compared, so "1abc" is answered too. The count is not raised for
     the pointer handed out. */
  return name != NULL && name[0] == '1' ? sink : NULL;
}

/* Reaching 0 frees nothing: the host owns the sink's storage. */
static int32_t KV_THISCALL SinkRelease(void* self) { return --((HostSink*)self)->count; }
static int32_t KV_THISCALL SinkAddRef(void* self) { return ++((HostSink*)self)->count; }

static void* KV_THISCALL SinkClone(void* self, void* outer) {
  (void)self;
  (void)outer;
  return NULL;
}

static const char* KV_THISCALL SinkClassName(void* self) {
  (void)self;
  return "HostSink";
}

static const HostSinkTable kSinkTable = {SinkQueryInterface, SinkRelease, SinkAddRef, SinkClone,
                                         SinkClassName};

void HostSinkInit(HostSink* sink) {
  sink->table = &kSinkTable;
  sink->count = 0;
  sink->queries = 0;
}
