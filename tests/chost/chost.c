/* A host written in C: it loads the analyser module by its file name, as a
 * host built by any compiler would, and reaches every operation of the
 * module object, of IVolumeAnalyser, of IErrorObject and of its own storage
 * device by slot number alone, and reads back from the sibling modules what
 * start-up asked of them. It checks the answers against real images
 * and what the image tools said about them (the manifest of the image
 * folder).
 *   chost [IMAGE_FOLDER]   (default: $KV_TEST_IMAGES)
 *   chost --planted        the library search alone (see CheckPlantedSiblings)
 *   chost --c-error        posting to an Error module in C (CheckErrorModuleInC)
 *   chost --plugin         siblings beside the module in a plug-in folder
 *                          (CheckPluginFolder)
 * Prints one line per failed check and a summary; exits 1 on any failure. */
#if !defined(_WIN32)
#define _GNU_SOURCE
#endif

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "FakeError.h"
#include "HostAbi.h"
#include "HostDevice.h"
#include "Manifest.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

/* ---- checks ------------------------------------------------------------ */

static unsigned checks = 0;
static unsigned failures = 0;
static const char* context = "";

#define CHECK(condition, ...)                                            \
  do {                                                                   \
    ++checks;                                                            \
    if (!(condition)) {                                                  \
      ++failures;                                                        \
      printf("FAIL [%s] line %d: %s: ", context, __LINE__, #condition); \
      printf(__VA_ARGS__);                                               \
      printf("\n");                                                      \
    }                                                                    \
  } while (0)

static int SameText(const char* a, const char* b) {
  return a != NULL && b != NULL && strcmp(a, b) == 0;
}

static int EndsWith(const char* text, const char* tail) {
  if (text == NULL) return 0;
  const size_t length = strlen(text), tailLength = strlen(tail);
  return length >= tailLength && strcmp(text + length - tailLength, tail) == 0;
}

/* ---- the platform's loader --------------------------------------------- */

#if !defined(_WIN32)
static int ProgramFolder(char* path, unsigned up);
#endif

/* A bare name as a host loads it. Windows looks in the program's folder
 * first; here the program's folder is tried by full path first, as the
 * loader's own search would try LD_LIBRARY_PATH before RUNPATH ($ORIGIN). */
static void* OpenLibrary(const char* fileName) {
#if defined(_WIN32)
  return (void*)LoadLibraryA(fileName);
#else
  static char beside[32768];
  if (strchr(fileName, '/') == NULL && ProgramFolder(beside, 0) &&
      strlen(beside) + strlen(fileName) < sizeof beside) {
    strcat(beside, fileName);
    void* library = dlopen(beside, RTLD_NOW | RTLD_LOCAL);
    if (library != NULL) return library;
  }
  return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
#endif
}

static GetModuleFn FindGetModule(void* library) {
#if defined(_WIN32)
  return (GetModuleFn)(AnySlot)GetProcAddress((HMODULE)library, "GetModule");
#else
  GetModuleFn entry;
  *(void**)&entry = dlsym(library, "GetModule");
  return entry;
#endif
}

/* ---- calls by slot ------------------------------------------------------ */

static void* Query(void* object, const char* name) {
  return ((QueryInterfaceFn)Slot(object, kQueryInterface))(object, name);
}
static int32_t Release(void* object) { return ((CountFn)Slot(object, kRelease))(object); }
static int32_t AddRef(void* object) { return ((CountFn)Slot(object, kAddRef))(object); }
static void* Clone(void* object, void* outer) {
  return ((CloneFn)Slot(object, kClone))(object, outer);
}
static const char* Text(void* object, unsigned slot) {
  return ((TextFn)Slot(object, slot))(object);
}
static void* Pointer(void* object, unsigned slot) {
  return ((PointerFn)Slot(object, slot))(object);
}
static uint32_t U32(void* object, unsigned slot) { return ((U32Fn)Slot(object, slot))(object); }
static uint64_t U64(void* object, unsigned slot) { return ((U64Fn)Slot(object, slot))(object); }
static uint8_t Bool(void* object, unsigned slot) { return ((BoolFn)Slot(object, slot))(object); }

static int32_t CreateAnalyser(void* module, HostDevice* device, uint64_t start, void** out) {
  return ((CreateAnalyserFn)Slot(module, kCreateVolumeAnalyser))(module, device, start, out);
}

#if defined(_WIN32) && defined(__i386__)
#define KV_PROBE_CONVENTION 1
typedef uint32_t ArgWord;
/* What a thiscall callee pops: all its stack arguments. */
#define KV_CALLEE_POPS(bytes) (bytes)
/* Calls `fn` with `self` in ECX and `count` 32-bit stack arguments and
 * answers how many bytes of arguments the callee popped: a thiscall callee
 * pops all of them, a cdecl one none (and ignores ECX). */
int PoppedByCallee(AnySlot fn, void* self, const uint32_t* args, int count);
__asm__(
    ".text\n"
    ".globl _PoppedByCallee\n"
    "_PoppedByCallee:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  pushl %ebx\n"
    "  movl %esp, %esi\n"      /* the stack pointer before the arguments */
    "  movl 20(%ebp), %ecx\n"  /* count */
    "  movl 16(%ebp), %edi\n"  /* args */
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%edi,%ecx,4)\n"  /* last argument first */
    "  jmp 1b\n"
    "2:\n"
    "  movl 12(%ebp), %ecx\n"  /* self, in ECX */
    "  call *8(%ebp)\n"
    "  movl %esp, %eax\n"
    "  subl %esi, %eax\n"      /* -4 * count + bytes popped */
    "  movl 20(%ebp), %edx\n"
    "  leal (%eax,%edx,4), %eax\n"
    "  movl %esi, %esp\n"
    "  popl %ebx\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n");
#elif defined(_WIN32) && defined(__x86_64__)
#define KV_PROBE_CONVENTION 1
typedef uint64_t ArgWord;
/* x64 Windows has one convention, for members too: the caller cleans up. */
#define KV_CALLEE_POPS(bytes) 0
/* Calls `fn` as the x64 convention does, `self` in RCX and up to three
 * arguments in RDX, R8 and R9, above 32 bytes of shadow space, and answers
 * how many bytes the callee popped: none, for any x64 function. */
int PoppedByCallee(AnySlot fn, void* self, const uint64_t* args, int count);
__asm__(
    ".text\n"
    ".globl PoppedByCallee\n"
    "PoppedByCallee:\n"
    "  pushq %rbp\n"
    "  movq %rsp, %rbp\n"
    "  pushq %rbx\n"
    "  pushq %rsi\n"
    "  pushq %rdi\n"
    "  movq %rcx, %rax\n"      /* fn */
    "  movq %rdx, %rcx\n"      /* self, in RCX */
    "  movq %r8, %rsi\n"       /* args */
    "  movl %r9d, %edi\n"      /* count */
    "  xorl %edx, %edx\n"
    "  xorl %r8d, %r8d\n"
    "  xorl %r9d, %r9d\n"
    "  testl %edi, %edi\n"
    "  jz 1f\n"
    "  movq (%rsi), %rdx\n"
    "  cmpl $1, %edi\n"
    "  je 1f\n"
    "  movq 8(%rsi), %r8\n"
    "  cmpl $2, %edi\n"
    "  je 1f\n"
    "  movq 16(%rsi), %r9\n"
    "1:\n"
    "  subq $40, %rsp\n"       /* shadow space, and RSP 16-aligned at the call */
    "  movq %rsp, %rbx\n"      /* the stack pointer before the call */
    "  call *%rax\n"
    "  movq %rsp, %rax\n"
    "  subq %rbx, %rax\n"      /* bytes popped by the callee */
    "  movq %rbx, %rsp\n"
    "  addq $40, %rsp\n"
    "  popq %rdi\n"
    "  popq %rsi\n"
    "  popq %rbx\n"
    "  popq %rbp\n"
    "  ret\n");
#endif

/* ---- the module object -------------------------------------------------- */

static HostSink sink; /* static: the registry holds it until the process ends */

static void CheckModule(void* library, GetModuleFn getModule, void** moduleOut) {
  context = "module";
  void* module = getModule(library);
  *moduleOut = module;
  CHECK(module != NULL, "GetModule gave no module object");
  if (module == NULL) return;

  /* Start-up loaded the library by its own name, which called GetModule
   * with the same handle the host holds. */
  CHECK(Pointer(module, kGetLibraryHandle) == library, "handle %p, library %p",
        Pointer(module, kGetLibraryHandle), library);
  void* other = getModule((void*)0x5a5a0);
  CHECK(other == module, "a second GetModule gave another object");
  CHECK(Pointer(module, kGetLibraryHandle) == (void*)0x5a5a0, "last handle not kept");
  getModule(library);
  CHECK(Pointer(module, kGetLibraryHandle) == library, "handle not replaced");

  static const struct {
    const char* name;
    int answers;
  } kNames[] = {
      {"IFATFileSystemAnalyserModule", 1}, {"IModule", 1},  {"IFileSystemModule", 1},
      {"1", 1},                            {"*IModule", 1}, {"1anything", 1},
      {"IObject", 0},                      {"imodule", 0},  {"IModuleX", 0},
      {"IModul", 0},                       {"**IModule", 0}, {"", 0},
      {NULL, 0},
  };
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    void* answer = Query(module, kNames[i].name);
    CHECK(answer == (kNames[i].answers ? module : NULL), "QueryInterface(\"%s\") gave %p",
          kNames[i].name ? kNames[i].name : "(null)", answer);
  }

  CHECK(Release(module) == 0 && Release(module) == 0 && AddRef(module) == 0,
        "the module object is uncounted");
  HostSinkInit(&sink);
  CHECK(Clone(module, NULL) == NULL && Clone(module, &sink) == NULL, "the module cloned");
  CHECK(SameText(Text(module, kGetClassName), "CFATFileSystemAnalyserModule"), "class %s",
        Text(module, kGetClassName));
  CHECK(SameText(Text(module, kGetModuleName), "FATFileSystemAnalyser"), "module name %s",
        Text(module, kGetModuleName));

  /* Options: the record inside the module, 8 bytes, all copied. */
  uint8_t* options = (uint8_t*)Pointer(module, kGetOptions);
  static const uint8_t kZero[8] = {0};
  CHECK(options != NULL && memcmp(options, kZero, 8) == 0, "options not all zero at start");
  const uint8_t wanted[8] = {1, 0, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  ((SetOptionsFn)Slot(module, kSetOptions))(module, wanted);
  CHECK(Pointer(module, kGetOptions) == options, "GetOptions moved");
  CHECK(options != NULL && memcmp(options, wanted, 8) == 0, "SetOptions did not copy 8 bytes");
  ((SetOptionsFn)Slot(module, kSetOptions))(module, kZero);
  CHECK(options != NULL && memcmp(options, kZero, 8) == 0, "options not reset");

  /* The event registry keeps one reference per sink. */
  ((AddEventSinkFn)Slot(module, kAddEventSink))(module, "kv.chost.sinks", &sink);
  CHECK(sink.count == 1, "registry holds %d references", (int)sink.count);
  uint32_t count = 77;
  void** entries = ((GetEventSinksFn)Slot(module, kGetEventSinks))(module, "kv.chost.sinks", &count);
  CHECK(count == 1 && entries != NULL && entries[0] == &sink, "sinks: %u, first %p", count,
        entries != NULL ? entries[0] : NULL);
  count = 77;
  entries = ((GetEventSinksFn)Slot(module, kGetEventSinks))(module, "kv.chost.none", &count);
  CHECK(entries == NULL && count == 0, "unknown name gave %p and %u", (void*)entries, count);

#if defined(KV_PROBE_CONVENTION)
  /* GetModule is cdecl: the caller takes its argument off the stack. On
   * x64 the handle is its first argument, in RCX. */
#if defined(__i386__)
  const uint32_t handleArg[1] = {(uint32_t)(uintptr_t)library};
  CHECK(PoppedByCallee((AnySlot)getModule, NULL, handleArg, 1) == 0,
        "GetModule popped its argument: not cdecl");
#else
  CHECK(PoppedByCallee((AnySlot)getModule, library, NULL, 0) == 0, "GetModule popped bytes");
#endif
  CHECK(Pointer(module, kGetLibraryHandle) == library, "handle after the probed GetModule");
  /* thiscall callees pop their arguments (x86): SetOptions takes one pointer. */
  const ArgWord optionsArg[1] = {(ArgWord)(uintptr_t)kZero};
  CHECK(PoppedByCallee(Slot(module, kSetOptions), module, optionsArg, 1) == KV_CALLEE_POPS(4),
        "SetOptions popped the wrong number of bytes");
  CHECK(PoppedByCallee(Slot(module, kGetClassName), module, NULL, 0) == 0,
        "GetClassName popped bytes it was not given");
#endif
}

/* ---- analysers ---------------------------------------------------------- */

static void CheckAnalyserObject(void* analyser) {
  CHECK(Bool(analyser, kReserved1) == 0 && Bool(analyser, kReserved2) == 0 &&
            Bool(analyser, kReserved5) == 1,
        "reserved flags %d %d %d", Bool(analyser, kReserved1), Bool(analyser, kReserved2),
        Bool(analyser, kReserved5));
  CHECK(U64(analyser, kReserved3) == 0 && U64(analyser, kReserved4) == 0, "reserved counts");
  ((TakeU32Fn)Slot(analyser, kReserved6))(analyser, 0xffffffffu);
  CHECK(((U32ToU32Fn)Slot(analyser, kReserved7))(analyser, 0x12345678u) == 0, "Reserved7");

  static const struct {
    const char* name;
    int answers;
  } kNames[] = {
      {"IVolumeAnalyser", 1}, {"*IVolumeAnalyser", 1}, {"1", 1},         {"*1", 1},
      {"ivolumeanalyser", 0}, {"IVolumeAnalyserX", 0}, {"IVolume", 0},  {"**IVolumeAnalyser", 0},
      {"IObject", 0},         {"", 0},                 {"*", 0},        {NULL, 0},
  };
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    void* answer = Query(analyser, kNames[i].name);
    CHECK(answer == (kNames[i].answers ? analyser : NULL), "QueryInterface(\"%s\") gave %p",
          kNames[i].name ? kNames[i].name : "(null)", answer);
  }
  CHECK(SameText(Text(analyser, kGetClassName), "CFatVolumeAnalyser"), "class %s",
        Text(analyser, kGetClassName));

#if defined(KV_PROBE_CONVENTION)
  const ArgWord value[1] = {7};
  CHECK(PoppedByCallee(Slot(analyser, kReserved7), analyser, value, 1) == KV_CALLEE_POPS(4),
        "Reserved7 popped the wrong number of bytes");
  CHECK(PoppedByCallee(Slot(analyser, kReserved6), analyser, value, 1) == KV_CALLEE_POPS(4),
        "Reserved6 popped the wrong number of bytes");
#endif

  /* Counting: the host got it at 0; a clone is a new object at 0. */
  CHECK(AddRef(analyser) == 1 && AddRef(analyser) == 2 && Release(analyser) == 1,
        "count sequence");
  void* copy = Clone(analyser, NULL);
  CHECK(copy != NULL && copy != analyser, "Clone gave %p", copy);
  if (copy != NULL) {
    CHECK(U32(copy, kGetVolumeType) == U32(analyser, kGetVolumeType) &&
              U64(copy, kGetTotalSectors) == U64(analyser, kGetTotalSectors) &&
              SameText(Text(copy, kGetVolumeLabel), Text(analyser, kGetVolumeLabel)) &&
              U64(copy, kGetSerialNumber) == U64(analyser, kGetSerialNumber),
          "the clone answers differently");
    CHECK(SameText(Text(copy, kGetClassName), "CFatVolumeAnalyser"), "clone class");
    CHECK(Release(copy) == 0, "clone not destroyed by its first Release");
  }
}

/* Analyses the volume of `row` with the image shown from device sector
 * `base` on, so that the volume starts at base + its start sector. */
static void CheckImage(void* module, const char* folder, const ImageRow* row, uint64_t base) {
  char path[1024];
  snprintf(path, sizeof path, "%s/%s", folder, row->file);
  HostDevice device;
  CHECK(HostDeviceOpen(&device, path, row->sectorSize, base) == 0, "cannot open %s", path);
  if (device.file == NULL) return;

  const uint64_t start = base + row->startSector;
  void* analyser = (void*)0xdeadbeef;
  const uint32_t badBefore = hostDeviceBadSelf;
  const int32_t status = CreateAnalyser(module, &device, start, &analyser);
  CHECK(status == 0 && analyser != NULL && analyser != (void*)0xdeadbeef,
        "CreateVolumeAnalyser gave %d and %p", (int)status, analyser);
  CHECK(hostDeviceBadSelf == badBefore && device.contractCalls == 0,
        "device called with a wrong object (%u) or on its contract slots (%u)",
        hostDeviceBadSelf - badBefore, device.contractCalls);
  CHECK(device.reads > 0 && device.firstReadSector == start && device.firstReadCount == 1 &&
            device.firstReadSize == row->sectorSize,
        "first read: sector %llu, count %llu, size %u", (unsigned long long)device.firstReadSector,
        (unsigned long long)device.firstReadCount, device.firstReadSize);
  CHECK(device.sizeQueries > 0, "GetSectorSize never asked");
  if (status == 0 && analyser != NULL) {
    CHECK(U32(analyser, kGetVolumeType) == row->type, "type %u, expected %u",
          U32(analyser, kGetVolumeType), row->type);
    CHECK(U64(analyser, kGetTotalSectors) == row->totalSectors, "total sectors %llu, expected %llu",
          (unsigned long long)U64(analyser, kGetTotalSectors),
          (unsigned long long)row->totalSectors);
    CHECK(SameText(Text(analyser, kGetVolumeLabel), row->label), "label \"%s\", expected \"%s\"",
          Text(analyser, kGetVolumeLabel), row->label);
    CHECK(U32(analyser, kGetSectorsPerCluster) == row->sectorsPerCluster,
          "sectors per cluster %u, expected %u", U32(analyser, kGetSectorsPerCluster),
          row->sectorsPerCluster);
    CHECK(U64(analyser, kGetSerialNumber) == row->serialNumber, "serial %llx, expected %llx",
          (unsigned long long)U64(analyser, kGetSerialNumber),
          (unsigned long long)row->serialNumber);
    if (row->hasFirstDataSector)
      CHECK(U32(analyser, kGetFirstDataSector) == row->firstDataSector,
            "first data sector %u, expected %u", U32(analyser, kGetFirstDataSector),
            row->firstDataSector);
    CheckAnalyserObject(analyser);
    CHECK(Release(analyser) == 0, "analyser not destroyed by its first Release");
  }

#if defined(KV_PROBE_CONVENTION)
  /* CreateVolumeAnalyser takes a pointer, a 64-bit sector and a pointer:
   * 16 bytes of stack on x86, three registers on x64. */
  void* probed = NULL;
#if defined(__i386__)
  const uint32_t args[4] = {(uint32_t)(uintptr_t)&device, (uint32_t)start,
                            (uint32_t)(start >> 32), (uint32_t)(uintptr_t)&probed};
  const int argCount = 4;
#else
  const uint64_t args[3] = {(uint64_t)(uintptr_t)&device, start, (uint64_t)(uintptr_t)&probed};
  const int argCount = 3;
#endif
  CHECK(PoppedByCallee(Slot(module, kCreateVolumeAnalyser), module, args, argCount) ==
            KV_CALLEE_POPS(16),
        "CreateVolumeAnalyser popped the wrong number of bytes");
  CHECK(probed != NULL && U32(probed, kGetVolumeType) == row->type, "probed create");
  if (probed != NULL) Release(probed);
#endif
  HostDeviceClose(&device);
}

/* ---- error records ------------------------------------------------------ */

/* The largest block the analysis asks for: one cluster of the root
 * directory, 65024-byte sectors times 128, just under 8 MiB. The address
 * space free for the call is squeezed to kFreeRoom, less than that block
 * and more than the module needs to load the Error module and post. */
enum { kFreeRoom = 4u << 20 };

/* A FAT12 volume of 65024-byte sectors, 128 per cluster: one sector of 512
 * bytes is enough, the rest of the device is never read. */
static void FillLargeClusterBoot(uint8_t* boot) {
  memset(boot, 0, 512);
  boot[0] = 0xEB, boot[1] = 0x3C, boot[2] = 0x90;
  memcpy(boot + 3, "MSWIN4.1", 8);
  boot[11] = 0x00, boot[12] = 0xFE; /* 65024 bytes per sector */
  boot[13] = 128;                   /* sectors per cluster */
  boot[14] = 1;                     /* reserved sectors */
  boot[16] = 1;                     /* FATs */
  boot[17] = 16;                    /* root entries */
  boot[19] = 100;                   /* total sectors */
  boot[21] = 0xF8;
  boot[22] = 1; /* sectors per FAT */
  boot[510] = 0x55, boot[511] = 0xAA;
}

#if defined(_WIN32)
/* The address space is reserved, largest blocks first, until not even the
 * allocation granularity is left; then one block of kFreeRoom is given
 * back, so that no larger block can be mapped. (The platform's own list of
 * free regions does not show all it can hand out.) Released afterwards. */
enum { kMaxReservations = 4096 };
static void* reservations[kMaxReservations];
static size_t reservationCount = 0;

static void SqueezeAddressSpace(void) {
  void* hole = NULL;
  for (size_t size = ((size_t)-1 >> 2) + 1; size >= ((size_t)64 << 10); size >>= 1) {
    void* taken;
    while (reservationCount < kMaxReservations &&
           (taken = VirtualAlloc(NULL, size, MEM_RESERVE, PAGE_NOACCESS)) != NULL) {
      if (size == kFreeRoom && hole == NULL) hole = taken;
      else reservations[reservationCount++] = taken;
    }
  }
  if (hole != NULL) VirtualFree(hole, 0, MEM_RELEASE);
}

static void ReleaseAddressSpace(void) {
  while (reservationCount > 0) VirtualFree(reservations[--reservationCount], 0, MEM_RELEASE);
}
#else
/* The address space is limited to what the process holds now and kFreeRoom
 * more; the limit is restored afterwards. */
static struct rlimit savedLimit;
static int limited = 0;

static void SqueezeAddressSpace(void) {
  unsigned long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  const int read = statm != NULL && fscanf(statm, "%lu", &pages) == 1;
  if (statm != NULL) fclose(statm);
  if (!read || getrlimit(RLIMIT_AS, &savedLimit) != 0) return;
  struct rlimit tight = savedLimit;
  const rlim_t cap = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + kFreeRoom;
  if (tight.rlim_cur == RLIM_INFINITY || tight.rlim_cur > cap) tight.rlim_cur = cap;
  limited = setrlimit(RLIMIT_AS, &tight) == 0;
}

static void ReleaseAddressSpace(void) {
  if (limited) setrlimit(RLIMIT_AS, &savedLimit);
  limited = 0;
}
#endif

/* A creation whose root-directory block cannot be allocated: -1 and a
 * std::bad_alloc record, the one failure a host in C can cause. */
static int32_t CreateUnderFailingAllocation(void* module, void** out) {
  static uint8_t boot[512];
  FillLargeClusterBoot(boot);
  HostDevice device;
  HostDeviceInitBytes(&device, boot, sizeof boot);
  SqueezeAddressSpace();
  const int32_t status = CreateAnalyser(module, &device, 0, out);
  ReleaseAddressSpace();
  return status;
}

static void CheckErrorRecord(void* module) {
  context = "error record";
  void* errorLibrary = OpenLibrary("Error.dll");
  CHECK(errorLibrary != NULL, "Error.dll cannot be loaded");
  if (errorLibrary == NULL) return;
  GetModuleFn errorEntry = FindGetModule(errorLibrary);
  CHECK(errorEntry != NULL, "Error.dll exports no GetModule");
  if (errorEntry == NULL) return;
  void* errorModule = errorEntry(errorLibrary);
  void* records = errorModule != NULL ? Query(errorModule, "IErrorRecords") : NULL;
  CHECK(records != NULL, "the Error module does not answer IErrorRecords");
  if (records == NULL) return;

  const uint32_t before = U32(records, kGetRecordCount);
  void* analyser = (void*)0xdeadbeef;
  const int32_t status = CreateUnderFailingAllocation(module, &analyser);
  CHECK(status == -1 && analyser == NULL, "failed construction gave %d and %p", (int)status,
        analyser);
  const uint32_t after = U32(records, kGetRecordCount);
  CHECK(after == before + 1, "%u records before, %u after", before, after);
  if (after != before + 1) return;
  void* record = ((IndexFn)Slot(records, kGetRecord))(records, before);
  CHECK(record != NULL, "no record at %u", before);
  if (record == NULL) return;

  CHECK(Query(record, "IErrorObject") == record && Query(record, "*IErrorObject") == record &&
            Query(record, "1") == record,
        "record does not answer its names");
  CHECK(Query(record, "IErrorObjectX") == NULL && Query(record, "IObject") == NULL &&
            Query(record, NULL) == NULL,
        "record answers names it should not");
  CHECK(AddRef(record) == 0 && Release(record) == 0 && Release(record) == 0,
        "a posted record is uncounted");
  CHECK(SameText(Text(record, kGetClassName), "CDefaultErrorObject"), "class %s",
        Text(record, kGetClassName));
  const char* message = Text(record, kGetMessageText);
  CHECK(message != NULL && strstr(message, "bad_alloc") != NULL, "message \"%s\"",
        message ? message : "(null)");
  CHECK((int32_t)U32(record, kGetCode) == -10, "code %d", (int)U32(record, kGetCode));
  CHECK(EndsWith(Text(record, kGetSourceFile), "MomNew.h"), "source file %s",
        Text(record, kGetSourceFile));
  CHECK(U32(record, kGetLine) == 53, "line %u", U32(record, kGetLine));
  CHECK(U32(record, kGetAux1) == 0 && U32(record, kGetAux2) == 0 && U32(record, kGetAux3) == 0,
        "auxiliary words");
  CHECK(Pointer(record, kGetReportingModule) == module, "reporting module %p",
        Pointer(record, kGetReportingModule));

  void* copy = Clone(record, NULL);
  CHECK(copy != NULL && copy != record, "Clone gave %p", copy);
  if (copy != NULL) {
    CHECK(SameText(Text(copy, kGetMessageText), message) &&
              U32(copy, kGetCode) == U32(record, kGetCode) &&
              Text(copy, kGetSourceFile) == Text(record, kGetSourceFile) &&
              U32(copy, kGetLine) == 53 && Pointer(copy, kGetReportingModule) == module,
          "the copy answers differently");
    CHECK(AddRef(copy) == 1 && Release(copy) == 0, "the copy is counted");
  }
}

/* ---- the library search ------------------------------------------------ */

static int IsLoaded(const char* fileName) {
#if defined(_WIN32)
  return GetModuleHandleA(fileName) != NULL;
#else
  /* Opened by its full path beside the program, a library is known by that
   * path or its soname, not always by its bare name. */
  static char beside[32768];
  if (strchr(fileName, '/') == NULL && ProgramFolder(beside, 0) &&
      strlen(beside) + strlen(fileName) < sizeof beside) {
    strcat(beside, fileName);
    void* library = dlopen(beside, RTLD_NOW | RTLD_NOLOAD);
    if (library != NULL) {
      dlclose(library);
      return 1;
    }
  }
  void* library = dlopen(fileName, RTLD_NOW | RTLD_NOLOAD);
  if (library != NULL) dlclose(library);
  return library != NULL;
#endif
}

/* ---- folders beside the host's program ---------------------------------- */

/* The plug-in folder of CheckPluginFolder, a subfolder of the host's own;
 * tests/chost/CMakeLists.txt stages it under the same name. */
#define KV_PLUGIN_FOLDER "\u043f\u043b\u0430\u0433\u0438\u043d\u044b \u63d2\u4ef6"

#if defined(_WIN32)
typedef wchar_t PathChar;
#define KV_WIDE(text) L##text
#define KV_PATH(text) KV_WIDE(text)
#define KV_SEPARATOR L'\\'
#else
typedef char PathChar;
#define KV_PATH(text) text
#define KV_SEPARATOR '/'
#endif

enum { kPathRoom = 32768 };

/* The folder of the host's program, `up` folders further up, with its
 * trailing separator, into `path`; 0 when it cannot be had. */
static int ProgramFolder(PathChar* path, unsigned up) {
#if defined(_WIN32)
  const DWORD length = GetModuleFileNameW(NULL, path, kPathRoom);
  if (length == 0 || length >= kPathRoom) return 0;
  PathChar* cut = wcsrchr(path, KV_SEPARATOR);
#else
  const ssize_t length = readlink("/proc/self/exe", path, kPathRoom - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  PathChar* cut = strrchr(path, KV_SEPARATOR);
#endif
  for (unsigned i = 0; cut != NULL && i < up; ++i) {
    *cut = 0;
#if defined(_WIN32)
    cut = wcsrchr(path, KV_SEPARATOR);
#else
    cut = strrchr(path, KV_SEPARATOR);
#endif
  }
  if (cut == NULL) return 0;
  cut[1] = 0;
  return 1;
}

/* Puts `folder` at the front of PATH, where a careless search would find
 * what it holds. */
static void PutOnPath(const PathChar* folder) {
#if defined(_WIN32)
  static wchar_t path[2 * kPathRoom];
  const size_t used = wcslen(folder);
  memcpy(path, folder, used * sizeof(wchar_t));
  path[used] = L';';
  const DWORD old = GetEnvironmentVariableW(L"PATH", path + used + 1, kPathRoom);
  if (old == 0 || old >= kPathRoom) path[used + 1] = L'\0';
  SetEnvironmentVariableW(L"PATH", path);
#else
  static char path[2 * kPathRoom];
  const char* old = getenv("PATH");
  snprintf(path, sizeof path, "%s:%s", folder, old != NULL ? old : "");
  setenv("PATH", path, 1);
#endif
}

/* Loads the analyser module by the full path of the plug-in folder. */
static void* OpenPluginModule(void) {
  static PathChar path[kPathRoom];
  static const PathChar kTail[] =
      KV_PATH(KV_PLUGIN_FOLDER) KV_PATH("/KvFATFileSystemAnalyser.dll");
  if (!ProgramFolder(path, 0)) return NULL;
#if defined(_WIN32)
  if (wcslen(path) + wcslen(kTail) >= kPathRoom) return NULL;
  wcscat(path, kTail);
  *wcsrchr(path, L'/') = KV_SEPARATOR;
  return (void*)LoadLibraryW(path);
#else
  if (strlen(path) + strlen(kTail) >= kPathRoom) return NULL;
  strcat(path, kTail);
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

/* Run from a folder that holds only this host and the module, with the
 * siblings in the folder above, which this host puts on PATH, and which may
 * be the working folder too: start-up must not find Thread or KvCommon
 * there, and the first report must not find Error there. */
static int CheckPlantedSiblings(void) {
  context = "siblings planted in the working folder and on PATH";
  static PathChar above[kPathRoom];
  CHECK(ProgramFolder(above, 1), "no folder above the host");
  PutOnPath(above);
  void* library = OpenLibrary("KvFATFileSystemAnalyser.dll");
  GetModuleFn getModule = library != NULL ? FindGetModule(library) : NULL;
  void* module = getModule != NULL ? getModule(library) : NULL;
  CHECK(module != NULL, "the module cannot be loaded");
  if (module == NULL) return 1;
  CHECK(!IsLoaded("Thread.dll") && !IsLoaded("KvCommon.dll"),
        "start-up loaded a sibling from the working folder");
  CHECK(!IsLoaded("Error.dll"), "Error loaded before any report");
  void* analyser = (void*)0xdeadbeef;
  CHECK(CreateUnderFailingAllocation(module, &analyser) == -1 && analyser == NULL,
        "the failing creation gave an analyser");
  CHECK(!IsLoaded("Error.dll"), "the report loaded Error.dll from the working folder");
  printf("chost: %u checks on the library search, %u failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}

/* ---- an Error module written in C --------------------------------------- */

/* The posted record as its fields lie in memory, laid out by the C
 * compiler: the table pointer, then the fields in their declared order,
 * then the reference count of the wrapper. */
typedef struct PostedRecordLayout {
  const void* table;
  char message[512];
  int32_t code;
  const char* sourceFile;
  uint32_t aux1;
  uint32_t aux2;
  uint32_t line;
  uint32_t aux3;
  void* reportingModule;
  int32_t count;
} PostedRecordLayout;

/* Run from a folder that holds this host, the module and FakeError.c built
 * as Error.dll: one failed creation must make exactly the calls of the
 * Error contract, in order, on a sibling of another compiler, and ask for
 * room of the record's size. */
static int CheckErrorModuleInC(void) {
  context = "Error module in C";
  void* library = OpenLibrary("KvFATFileSystemAnalyser.dll");
  GetModuleFn getModule = library != NULL ? FindGetModule(library) : NULL;
  void* module = getModule != NULL ? getModule(library) : NULL;
  CHECK(module != NULL, "the module cannot be loaded");
  if (module == NULL) return 1;
  CHECK(!IsLoaded("Error.dll"), "Error loaded before any report");
  void* analyser = (void*)0xdeadbeef;
  CHECK(CreateUnderFailingAllocation(module, &analyser) == -1 && analyser == NULL,
        "the failing creation gave an analyser");
  CHECK(IsLoaded("Error.dll"), "the report did not load Error.dll");

  void* errorLibrary = OpenLibrary("Error.dll");
  FakeErrorJournalFn journalOf = NULL;
#if defined(_WIN32)
  if (errorLibrary != NULL)
    journalOf = (FakeErrorJournalFn)(AnySlot)GetProcAddress((HMODULE)errorLibrary,
                                                              "FakeErrorJournalOf");
#else
  if (errorLibrary != NULL) *(void**)&journalOf = dlsym(errorLibrary, "FakeErrorJournalOf");
#endif
  CHECK(journalOf != NULL, "Error.dll is not the C module");
  if (journalOf == NULL) return 1;
  const FakeErrorJournal* journal = journalOf();

  /* Loaded once, asked for its base once, the log twice: room from the
   * second answer, the record to the first. */
  char expected[256];
  snprintf(expected, sizeof expected,
           "GetModule Query(IErrorBase) GetErrorLog>1 GetErrorLog>2 AllocateRecord@2(%u) "
           "AddError@1 ",
           (unsigned)sizeof(PostedRecordLayout));
  CHECK(strcmp(journal->events, expected) == 0, "calls \"%s\"", journal->events);
  CHECK(journal->lastRecord != NULL && journal->lastRecord == journal->lastMemory,
        "record %p, room %p", journal->lastRecord, journal->lastMemory);
  void* record = journal->lastRecord;
  if (record == NULL) return 1;

  const PostedRecordLayout* fields = (const PostedRecordLayout*)record;
  CHECK(fields->code == -10 && fields->line == 53 && fields->reportingModule == module &&
            fields->aux1 == 0 && fields->aux2 == 0 && fields->aux3 == 0 && fields->count == 0,
        "fields: code %d, line %u, module %p", (int)fields->code, fields->line,
        fields->reportingModule);
  CHECK(strstr(fields->message, "bad_alloc") != NULL, "message \"%.64s\"", fields->message);
  CHECK((int32_t)U32(record, kGetCode) == -10 && U32(record, kGetLine) == 53 &&
            Pointer(record, kGetReportingModule) == module &&
            Text(record, kGetMessageText) == fields->message &&
            Text(record, kGetSourceFile) == fields->sourceFile,
        "the getters disagree with the fields");
  printf("chost: %u checks on an Error module in C, %u failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}

/* ---- siblings ----------------------------------------------------------- */

/* The module object of sibling library `fileName`, or null (reported). */
static void* SiblingModule(const char* fileName) {
  void* library = OpenLibrary(fileName);
  CHECK(library != NULL, "%s cannot be loaded", fileName);
  GetModuleFn entry = library != NULL ? FindGetModule(library) : NULL;
  CHECK(library == NULL || entry != NULL, "%s exports no GetModule", fileName);
  return entry != NULL ? entry(library) : NULL;
}

/* What start-up did to the siblings: the module object was created inside
 * the platform's loader without the Thread module's lock, later calls of
 * GetModule found it made, and KvCommon was asked for "ICommonModule" once,
 * by the name derived from the interface type. */
static void CheckSiblings(void) {
  context = "Thread.dll";
  void* thread = SiblingModule("Thread.dll");
  void* base = thread != NULL ? Query(thread, "IThreadBase") : NULL;
  CHECK(thread == NULL || base != NULL, "no IThreadBase");
  void* lock = base != NULL ? Pointer(base, kGetGlobalLock) : NULL;
  void* counted = lock != NULL ? Query(lock, "ICountedLock") : NULL;
  CHECK(base == NULL || counted != NULL, "the global lock is not counted");
  if (counted != NULL) {
    CHECK(U32(counted, kGetLockCount) == 0 && U32(counted, kGetUnlockCount) == 0 &&
              U32(counted, kGetTimeoutCount) == 0,
          "locks %u, unlocks %u, give-ups %u", U32(counted, kGetLockCount),
          U32(counted, kGetUnlockCount), U32(counted, kGetTimeoutCount));
  }

  context = "KvCommon.dll";
  void* common = SiblingModule("KvCommon.dll");
  void* countedCommon = common != NULL ? Query(common, "ICountedCommonModule") : NULL;
  CHECK(common == NULL || countedCommon != NULL, "no ICountedCommonModule");
  if (countedCommon != NULL) {
    CHECK(U32(countedCommon, kGetCommonModuleQueryCount) == 1, "asked for ICommonModule %u times",
          U32(countedCommon, kGetCommonModuleQueryCount));
  }
}

/* Run from a folder that holds only this host, with the module and its three
 * siblings in a plug-in folder of its own, loaded by its full path: the
 * module finds every sibling beside itself, whatever the folder's name. */
static int CheckPluginFolder(void) {
  context = "plug-in folder";
  void* library = OpenPluginModule();
  CHECK(library != NULL, "the module cannot be loaded from the plug-in folder");
  GetModuleFn getModule = library != NULL ? FindGetModule(library) : NULL;
  void* module = getModule != NULL ? getModule(library) : NULL;
  CHECK(module != NULL, "no module object");
  if (module == NULL) return 1;
  CHECK(IsLoaded("Thread.dll") && IsLoaded("KvCommon.dll"),
        "start-up did not find Thread and KvCommon beside the module");
  if (IsLoaded("Thread.dll") && IsLoaded("KvCommon.dll")) CheckSiblings();

  context = "plug-in folder";
  CHECK(!IsLoaded("Error.dll"), "Error loaded before any report");
  void* analyser = (void*)0xdeadbeef;
  CHECK(CreateUnderFailingAllocation(module, &analyser) == -1 && analyser == NULL,
        "the failing creation gave an analyser");
  CHECK(IsLoaded("Error.dll"), "the report did not find Error.dll beside the module");
  /* The C fake Error.dll lies beside this host: the module's own folder
   * comes first, whatever the system searches after it. */
#if defined(_WIN32)
  void* loadedError = (void*)GetModuleHandleA("Error.dll");
  const int fake = loadedError != NULL &&
                   GetProcAddress((HMODULE)loadedError, "FakeErrorJournalOf") != NULL;
#else
  void* loadedError = dlopen("Error.dll", RTLD_NOW | RTLD_NOLOAD);
  const int fake = loadedError != NULL && dlsym(loadedError, "FakeErrorJournalOf") != NULL;
#endif
  CHECK(!fake, "the report took the Error.dll beside the host, not the module's sibling");
  GetModuleFn errorEntry = loadedError != NULL && !fake ? FindGetModule(loadedError) : NULL;
  void* errorModule = errorEntry != NULL ? errorEntry(loadedError) : NULL;
  void* records = errorModule != NULL ? Query(errorModule, "IErrorRecords") : NULL;
  CHECK(records != NULL && U32(records, kGetRecordCount) == 1, "the report was not posted");
  printf("chost: %u checks on a plug-in folder, %u failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}

/* ---- main ---------------------------------------------------------------- */

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--planted") == 0) return CheckPlantedSiblings();
  if (argc > 1 && strcmp(argv[1], "--c-error") == 0) return CheckErrorModuleInC();
  if (argc > 1 && strcmp(argv[1], "--plugin") == 0) return CheckPluginFolder();
  const char* folder = argc > 1 ? argv[1] : getenv("KV_TEST_IMAGES");
  if (folder == NULL || *folder == '\0') {
    fprintf(stderr, "chost: no image folder (argument or KV_TEST_IMAGES)\n");
    return 2;
  }
  Manifest manifest;
  char problem[256];
  if (ManifestRead(folder, &manifest, problem, sizeof problem) != 0) {
    fprintf(stderr, "chost: %s\n", problem);
    return 2;
  }

  context = "load";
  void* library = OpenLibrary("KvFATFileSystemAnalyser.dll");
  CHECK(library != NULL, "the module library cannot be loaded");
  GetModuleFn getModule = library != NULL ? FindGetModule(library) : NULL;
  CHECK(getModule != NULL, "no GetModule export");
  if (getModule == NULL) return 1;

  void* module = NULL;
  CheckModule(library, getModule, &module);
  if (module == NULL) return 1;

  static const char* const kWanted[] = {"fat12_label.img", "fat16_label.img", "fat32_label.img",
                                        "udf_2048.img", "bitlocker.img"};
  for (size_t i = 0; i < sizeof kWanted / sizeof kWanted[0]; ++i) {
    context = kWanted[i];
    CHECK(ManifestFind(&manifest, kWanted[i]) != NULL, "not in the manifest");
  }
  for (size_t i = 0; i < manifest.count; ++i) {
    context = manifest.rows[i].file;
    CheckImage(module, folder, &manifest.rows[i], 0);
  }
  /* Start sectors above 2^32 must arrive whole, in both halves. */
  static const char* const kShifted[] = {"fat16_label.img", "fat32_root_chain.img"};
  for (size_t i = 0; i < sizeof kShifted / sizeof kShifted[0]; ++i) {
    const ImageRow* row = ManifestFind(&manifest, kShifted[i]);
    if (row == NULL) continue;
    char name[160];
    snprintf(name, sizeof name, "%s at sector 2^32 + 5", kShifted[i]);
    context = name;
    CheckImage(module, folder, row, ((uint64_t)1 << 32) + 5);
  }

  CheckSiblings();
  CheckErrorRecord(module);

  printf("chost: %u checks on %zu images, %u failed\n", checks, manifest.count, failures);
  return failures == 0 ? 0 : 1;
}
