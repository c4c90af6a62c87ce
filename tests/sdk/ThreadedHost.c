/* A host in C99 built against the installed header alone: eight threads,
 * released at once, each load the module by its path, take the module
 * object and analyse the same image through a file of their own. They must
 * all get the one module object and the same answers. Prints the first
 * thread's answers as example-host-c does, then one line on the threads;
 * exits 0 when they agree, 1 when they do not, 2 on misuse.
 *   threaded-host MODULE IMAGE */
#if defined(_WIN32)
#include <windows.h>
#else
/* Both macros must come before the first system header: they make off_t 64 bits wide and have the
   headers declare fseeko under strict C99. */
#define _FILE_OFFSET_BITS 64
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#endif

#include <KvFatAnalyser.h>

#include <stdio.h>
#include <string.h>

/* kLabelRoom counts the terminating zero, so the longest label kept has 63 characters. */
enum { kThreads = 8, kLabelRoom = 64 };

typedef struct FileDevice {
  IStorageDevice base; /* first, so the device is also an IStorageDevice */
  FILE* file;
} FileDevice;

/* What one thread got. */
typedef struct Answers {
  int status; /* 0 when every call succeeded */
  void* module;
  uint32_t type;
  char label[kLabelRoom];
  uint64_t serial;
  uint64_t totalSectors;
  uint32_t sectorsPerCluster;
} Answers;

/* Both paths are set by main before it makes a thread and only read afterwards, so the threads
   share them without a lock. */
static const char* modulePath;
static const char* imagePath;
/* One slot per thread, written by that thread alone and read by main after the join. Static
   storage starts it all zero, so a label that is not stored stays an empty string. */
static Answers answers[kThreads];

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
/* Reads whole sectors at a byte offset: first 4 with size 512 seeks to byte 2048. A short read
   counts as failure, so a range past the end of the image gives -1. The seek and the read are two
   steps on one file position, which works without a lock because each thread opens its own file. */
static int32_t KVFAT_METHOD ReadFileSectors(IStorageDevice* self, uint8_t* buffer,
                                            uint64_t first, uint64_t count, uint32_t size) {
  FileDevice* device = (FileDevice*)self;
  const size_t bytes = (size_t)(count * size);
#if defined(_WIN32)
  if (_fseeki64(device->file, (__int64)(first * size), SEEK_SET) != 0) return -1;
#else
  if (fseeko(device->file, (off_t)(first * size), SEEK_SET) != 0) return -1;
#endif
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

/* Filled once in main before the threads exist, then shared read-only by every thread's device. */
static struct IStorageDeviceVtbl deviceTable;

/* ---- the start gate: every thread waits until all are made ---------------- */

#if defined(_WIN32)
static HANDLE gate;
/* The event is manual-reset, so it stays signalled and also lets through a thread that arrives
   late. */
static void WaitAtGate(void) { WaitForSingleObject(gate, INFINITE); }
#else
static pthread_mutex_t gateLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gateOpened = PTHREAD_COND_INITIALIZER;
static int gateOpen = 0;
/* The flag is tested again after each wake, because a condition wait may return without a signal.
   It also lets a thread that arrives after the broadcast pass without waiting. */
static void WaitAtGate(void) {
  pthread_mutex_lock(&gateLock);
  while (!gateOpen) pthread_cond_wait(&gateOpened, &gateLock);
  pthread_mutex_unlock(&gateLock);
}
#endif

static GetModuleEntry LoadEntry(LibraryHandle* library) {
  GetModuleEntry entry = NULL;
#if defined(_WIN32)
  *library = LoadLibraryA(modulePath);
  /* The step through void (*)(void) keeps compilers from warning about a cast between unlike
     function types. */
  if (*library) entry = (GetModuleEntry)(void (*)(void))GetProcAddress((HMODULE)*library,
                                                                        KVFAT_GET_MODULE_EXPORT);
#else
  *library = dlopen(modulePath, RTLD_NOW);
  /* ISO C has no conversion from an object pointer to a function pointer, so the result of dlsym
     is stored through a void** instead. */
  if (*library) *(void**)&entry = dlsym(*library, KVFAT_GET_MODULE_EXPORT);
#endif
  return entry;
}

static void Analyse(Answers* out) {
  LibraryHandle library = NULL;
  GetModuleEntry entry;
  IModule* module = NULL;
  IFATFileSystemAnalyserModule* fat = NULL;
  IVolumeAnalyser* analyser = NULL;
  FileDevice device;
  const char* label;
  /* Assume failure first; only the branch that has read every answer sets 0. */
  out->status = 1;
  /* Wait before loading, so that the load and the first request for the module object are part of
     the race, not just the analysis. */
  WaitAtGate();
  entry = LoadEntry(&library);
  if (entry) module = entry(library);
  out->module = module;
  if (module)
    fat = (IFATFileSystemAnalyserModule*)module->lpVtbl->QueryInterface(module,
                                                                        KVFAT_NAME_FAT_MODULE);
  device.base.lpVtbl = &deviceTable;
  device.file = fopen(imagePath, "rb");
  if (fat == NULL || device.file == NULL) return;
  if (fat->lpVtbl->CreateVolumeAnalyser(fat, &device.base, 0, &analyser) == 0 &&
      analyser != NULL) {
    out->type = (uint32_t)analyser->lpVtbl->GetVolumeType(analyser);
    label = analyser->lpVtbl->GetVolumeLabel(analyser);
    /* The strict comparison leaves a byte for the terminator: 63 characters fit, 64 do not. The
       text is copied because main prints it long after the analyser has been released. */
    if (label != NULL && strlen(label) < kLabelRoom) strcpy(out->label, label);
    out->serial = analyser->lpVtbl->GetSerialNumber(analyser);
    out->totalSectors = analyser->lpVtbl->GetTotalSectors(analyser);
    out->sectorsPerCluster = analyser->lpVtbl->GetSectorsPerCluster(analyser);
    /* Release comes before fclose and before the return, since the analyser was given the address
       of a device on this stack. */
    analyser->lpVtbl->Release(analyser); /* created with count 0 */
    out->status = 0;
  }
  fclose(device.file);
}

#if defined(_WIN32)
static DWORD WINAPI Worker(LPVOID slot) {
  Analyse((Answers*)slot);
  return 0;
}
#else
static void* Worker(void* slot) {
  Analyse((Answers*)slot);
  return NULL;
}
#endif

/* Fields are compared one by one, as memcmp would also see padding. Two slots that failed alike
   count as the same, which is why main checks the first slot's status and module separately. */
static int SameAnswers(const Answers* a, const Answers* b) {
  return a->status == b->status && a->module == b->module && a->type == b->type &&
         strcmp(a->label, b->label) == 0 && a->serial == b->serial &&
         a->totalSectors == b->totalSectors && a->sectorsPerCluster == b->sectorsPerCluster;
}

int main(int argc, char** argv) {
  int started = 0, agreeing = 0, i;
  if (argc != 3) {
    fprintf(stderr, "usage: %s MODULE IMAGE\n", argv[0]);
    return 2;
  }
  modulePath = argv[1];
  imagePath = argv[2];
  deviceTable.QueryInterface = NoInterface;
  deviceTable.Release = NoCount;
  deviceTable.AddRef = NoCount;
  deviceTable.Clone = NoClone;
  deviceTable.GetClassName = DeviceClassName;
  deviceTable.ReadSectors = ReadFileSectors;
  deviceTable.ReservedOperation = Unused;
  deviceTable.GetSectorSize = SectorSize;
  {
#if defined(_WIN32)
    HANDLE threads[kThreads];
    /* TRUE asks for manual reset and FALSE for a closed gate; an auto-reset event would release
       only one thread. */
    gate = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (gate == NULL) return 2;
    for (i = 0; i < kThreads; ++i) {
      threads[i] = CreateThread(NULL, 0, Worker, &answers[i], 0, NULL);
      /* On failure stop making threads but still open the gate, so that those already started can
         finish and be joined. */
      if (threads[i] == NULL) break;
      ++started;
    }
    SetEvent(gate);
    for (i = 0; i < started; ++i) {
      WaitForSingleObject(threads[i], INFINITE);
      CloseHandle(threads[i]);
    }
    CloseHandle(gate);
#else
    pthread_t threads[kThreads];
    for (i = 0; i < kThreads; ++i) {
      if (pthread_create(&threads[i], NULL, Worker, &answers[i]) != 0) break;
      ++started;
    }
    pthread_mutex_lock(&gateLock);
    /* Changed under the lock, so no thread can test the flag, miss the broadcast and then sleep
       for good. */
    gateOpen = 1;
    pthread_cond_broadcast(&gateOpened);
    pthread_mutex_unlock(&gateLock);
    for (i = 0; i < started; ++i) pthread_join(threads[i], NULL);
#endif
  }
  /* Slots without a thread would still be zero, so a partial run is reported as such and not
     compared. */
  if (started != kThreads) {
    fprintf(stderr, "only %d of %d threads started\n", started, kThreads);
    return 2;
  }
  /* Slot 0 is also compared with itself, so full agreement is 8, not 7. */
  for (i = 0; i < kThreads; ++i) agreeing += SameAnswers(&answers[i], &answers[0]);
  printf("type %u\n", (unsigned)answers[0].type);
  printf("label \"%s\"\n", answers[0].label);
  printf("serial %08llX\n", (unsigned long long)answers[0].serial);
  printf("total sectors %llu\n", (unsigned long long)answers[0].totalSectors);
  printf("sectors per cluster %u\n", (unsigned)answers[0].sectorsPerCluster);
  printf("%d threads: %d with the first thread's module object and answers\n", kThreads,
         agreeing);
  return answers[0].status == 0 && answers[0].module != NULL && agreeing == kThreads ? 0 : 1;
}
