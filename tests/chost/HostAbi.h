/* How a host that knows nothing of C++ reaches the module's objects: every
 * object begins with a pointer to its table of operations, and operation
 * number i is entry i of that table. On 32-bit Windows the operations are
 * thiscall (the object in ECX, the other arguments on the stack, popped by
 * the callee); elsewhere (64-bit Windows, whose one convention serves
 * members too, and the Itanium rule of Linux) the object is simply the
 * first argument. The function types below spell that out, so
 * the same C source calls the module on both platforms. */
#ifndef KV_CHOST_HOST_ABI_H
#define KV_CHOST_HOST_ABI_H

#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
#define KV_THISCALL __attribute__((thiscall))
#else
#define KV_THISCALL
#endif

/* A table entry as stored; cast to one of the types below before a call.
 * void (*)(void) converts to and from every function pointer type. */
typedef void (*AnySlot)(void);

/* The object contract, slots 0 to 4 of every table. */
typedef void* (KV_THISCALL* QueryInterfaceFn)(void* self, const char* name);
typedef int32_t(KV_THISCALL* CountFn)(void* self);
typedef void* (KV_THISCALL* CloneFn)(void* self, void* outer);
typedef const char* (KV_THISCALL* TextFn)(void* self);

/* Result shapes of the other operations. */
typedef void* (KV_THISCALL* PointerFn)(void* self);
typedef uint32_t(KV_THISCALL* U32Fn)(void* self);
typedef uint64_t(KV_THISCALL* U64Fn)(void* self);
typedef uint8_t(KV_THISCALL* BoolFn)(void* self); /* C++ bool: one byte in AL */
typedef void(KV_THISCALL* TakeU32Fn)(void* self, uint32_t value);
typedef uint32_t(KV_THISCALL* U32ToU32Fn)(void* self, uint32_t value);
typedef void* (KV_THISCALL* IndexFn)(void* self, uint32_t index);
typedef void(KV_THISCALL* VoidFn)(void* self);

/* Module object operations 8 to 12. */
typedef int32_t(KV_THISCALL* CreateAnalyserFn)(void* self, void* device, uint64_t start,
                                               void** out);
typedef void(KV_THISCALL* SetOptionsFn)(void* self, const uint8_t* options);
typedef void(KV_THISCALL* AddEventSinkFn)(void* self, const char* name, void* sink);
typedef void** (KV_THISCALL* GetEventSinksFn)(void* self, const char* name, uint32_t* count);

/* The storage device's reading operation. */
typedef int32_t(KV_THISCALL* ReadSectorsFn)(void* self, uint8_t* buffer, uint64_t firstSector,
                                            uint64_t sectorCount, uint32_t sectorSize);

/* The library's export: C linkage, the default C convention. */
typedef void* (*GetModuleFn)(void* libraryHandle);

/* Entry `slot` of the table of `object`. */
static inline AnySlot Slot(void* object, unsigned slot) {
  return (*(AnySlot* const*)object)[slot];
}

/* Slot numbers of the object contract. */
enum {
  kQueryInterface = 0,
  kRelease = 1,
  kAddRef = 2,
  kClone = 3,
  kGetClassName = 4
};

/* The module object: the contract, then seven operations. */
enum {
  kGetModuleName = 5,
  kGetLibraryHandle = 6,
  kCreateVolumeAnalyser = 7,
  kGetOptions = 8,
  kSetOptions = 9,
  kAddEventSink = 10,
  kGetEventSinks = 11
};

/* IVolumeAnalyser: the contract, then thirteen operations. */
enum {
  kGetVolumeType = 5,
  kGetTotalSectors = 6,
  kGetVolumeLabel = 7,
  kGetSectorsPerCluster = 8,
  kGetSerialNumber = 9,
  kReserved1 = 10,
  kReserved2 = 11,
  kReserved3 = 12,
  kReserved4 = 13,
  kReserved5 = 14,
  kGetFirstDataSector = 15,
  kReserved6 = 16,
  kReserved7 = 17
};

/* IErrorObject: the contract, then eight getters. */
enum {
  kGetMessageText = 5,
  kGetCode = 6,
  kGetSourceFile = 7,
  kGetAux2 = 8,
  kGetAux1 = 9,
  kGetLine = 10,
  kGetAux3 = 11,
  kGetReportingModule = 12
};

/* The Error module's record list as a host reads it back. */
enum { kGetRecordCount = 5, kGetRecord = 6, kClearRecords = 7 };

/* The Thread module: IThreadBase, then its lock, counted (ICountedLock). */
enum { kGetGlobalLock = 5 };
enum { kLock = 5, kUnlock = 6, kGetLockCount = 7, kGetUnlockCount = 8, kGetTimeoutCount = 9 };

/* The KvCommon module object seen as ICountedCommonModule. */
enum { kGetQueryCount = 7, kGetCommonModuleQueryCount = 8 };

#endif
