/* A storage device laid out by hand, as a host written in C would lay it
 * out: a table of eight operations (the five of the object contract,
 * ReadSectors, a slot nobody calls, GetSectorSize) and the device's data
 * behind the table pointer. It serves an image file as sectors; sector
 * `base` of the device is the image's first sector, sectors below it fail
 * to read, so a start sector above 2^32 shows that 64-bit sector numbers
 * arrive whole. */
#ifndef KV_CHOST_HOST_DEVICE_H
#define KV_CHOST_HOST_DEVICE_H

#include <stdint.h>
#include <stdio.h>

#include "HostAbi.h"

typedef struct HostDeviceTable {
  QueryInterfaceFn QueryInterface;
  CountFn Release;
  CountFn AddRef;
  CloneFn Clone;
  TextFn GetClassName;
  ReadSectorsFn ReadSectors;
  CountFn Unused;
  U32Fn GetSectorSize;
} HostDeviceTable;

typedef struct HostDevice {
  const HostDeviceTable* table; /* must come first: the object's address is its table's */
  uint32_t magic;               /* proves that `self` arrived intact */
  FILE* file;
  const uint8_t* bytes; /* served in place of a file when not null */
  uint64_t imageBytes;
  uint64_t base;
  uint32_t sectorSize;
  /* What the module did with the device. */
  uint32_t reads;
  uint32_t failedReads;
  uint32_t sizeQueries;
  uint32_t contractCalls; /* object-contract or unused slots; must stay 0 */
  uint64_t firstReadSector;
  uint64_t firstReadCount;
  uint32_t firstReadSize;
} HostDevice;

/* Calls whose object pointer was no device at all. */
extern uint32_t hostDeviceBadSelf;

/* Opens `path`; 0 on success, -1 when the file cannot be read. */
int HostDeviceOpen(HostDevice* device, const char* path, uint32_t sectorSize, uint64_t base);
/* A device of 512-byte sectors that serves the `length` bytes at `bytes`,
 * which must outlive it. */
void HostDeviceInitBytes(HostDevice* device, const uint8_t* bytes, uint64_t length);
void HostDeviceClose(HostDevice* device);

/* A bare object of the object contract, for the event registry. It answers
 * "1" with itself and counts AddRef and Release. */
typedef struct HostSink {
  const void* table;
  int32_t count;
  uint32_t queries;
} HostSink;

void HostSinkInit(HostSink* sink);

#endif
