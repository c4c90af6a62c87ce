/* A host in C that holds the Thread module's global lock, taken through the
 * Thread module's own interface, while the analyser module is being loaded:
 *   lockhost 0   thread A takes the lock, thread B loads the module; A, still
 *                holding the lock, loads another library, then gives it back
 *   lockhost 2   the same, but A starts a thread and waits for it to end
 *   lockhost 3   one thread takes the lock and loads the module itself
 * Thread.dll and the module are loaded by file name, as found beside the
 * host. A watchdog ends the process with status 3 when the mode has not
 * finished after KV_LOCKHOST_SECONDS seconds (default 20): a host that would
 * hang for ever fails instead. Exits 0 when the mode finished and the module
 * gave its object, 1 when a check failed, 2 when the mode could not start. */
#if !defined(_WIN32)
#define _GNU_SOURCE
#endif

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "HostAbi.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

typedef int32_t(KV_THISCALL* LockFn)(void* self, int32_t waitLimit);

static const char* const kModuleFile = "KvFATFileSystemAnalyser.dll";

/* ---- the platform ------------------------------------------------------- */

#if defined(_WIN32)
typedef DWORD ThreadResult;
#define KV_THREAD_CALL WINAPI
typedef HANDLE Thread;
/* A library that the host process has not loaded yet. */
static const char* const kOtherLibrary = "version.dll";
#else
typedef void* ThreadResult;
#define KV_THREAD_CALL
typedef pthread_t Thread;
/* A library that the host process has not loaded yet, beside it. */
static const char* const kOtherLibrary = "Error.dll";
#endif

typedef ThreadResult(KV_THREAD_CALL* ThreadBody)(void* argument);

static void* OpenLibrary(const char* fileName) {
#if defined(_WIN32)
  return (void*)LoadLibraryA(fileName);
#else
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

static int StartThread(Thread* thread, ThreadBody body) {
#if defined(_WIN32)
  *thread = CreateThread(NULL, 0, body, NULL, 0, NULL);
  return *thread != NULL;
#else
  return pthread_create(thread, NULL, body, NULL) == 0;
#endif
}

static void JoinThread(Thread thread) {
#if defined(_WIN32)
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#else
  pthread_join(thread, NULL);
#endif
}

static void Pause(unsigned milliseconds) {
#if defined(_WIN32)
  Sleep(milliseconds);
#else
  struct timespec wait = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0) {
  }
#endif
}

/* ---- the watchdog ------------------------------------------------------- */

static const char kHung[] = "lockhost: the mode did not finish in time: deadlock\n";

#if defined(_WIN32)
static HANDLE finished;
static DWORD watchdogMilliseconds;

/* Ends the process without ExitProcess, which would wait for the loader
 * lock that a hung load holds. */
static DWORD WINAPI Watchdog(void* unused) {
  (void)unused;
  if (WaitForSingleObject(finished, watchdogMilliseconds) == WAIT_OBJECT_0) return 0;
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), kHung, sizeof kHung - 1, &written, NULL);
  TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}
#else
static void Watchdog(int number) {
  (void)number;
  if (write(STDERR_FILENO, kHung, sizeof kHung - 1) < 0) {
  }
  _exit(3);
}
#endif

/* Arms the watchdog; it must run before any thread can hold the loader. */
static int ArmWatchdog(unsigned seconds) {
#if defined(_WIN32)
  finished = CreateEventA(NULL, TRUE, FALSE, NULL);
  watchdogMilliseconds = seconds * 1000u;
  Thread thread;
  return finished != NULL && StartThread(&thread, Watchdog);
#else
  signal(SIGALRM, Watchdog);
  alarm(seconds);
  return 1;
#endif
}

static void DisarmWatchdog(void) {
#if defined(_WIN32)
  SetEvent(finished);
#else
  alarm(0);
#endif
}

/* ---- the lock and the module -------------------------------------------- */

static void* lock;    /* the Thread module's global lock */
static void* counted; /* the same lock seen as ICountedLock */
static void* moduleObject;

static void* QueryObject(void* object, const char* name) {
  return object != NULL ? ((QueryInterfaceFn)Slot(object, kQueryInterface))(object, name) : NULL;
}

static int FindLock(void) {
  void* library = OpenLibrary("Thread.dll");
  GetModuleFn entry = library != NULL ? FindGetModule(library) : NULL;
  void* thread = entry != NULL ? entry(library) : NULL;
  void* base = QueryObject(thread, "IThreadBase");
  lock = base != NULL ? ((PointerFn)Slot(base, kGetGlobalLock))(base) : NULL;
  counted = QueryObject(lock, "ICountedLock");
  return counted != NULL;
}

static int32_t TakeLock(void) { return ((LockFn)Slot(lock, kLock))(lock, -1); }
static void GiveLock(void) { ((VoidFn)Slot(lock, kUnlock))(lock); }
static uint32_t LockCount(void) { return ((U32Fn)Slot(counted, kGetLockCount))(counted); }

static ThreadResult KV_THREAD_CALL LoadTheModule(void* unused) {
  (void)unused;
  void* library = OpenLibrary(kModuleFile);
  GetModuleFn entry = library != NULL ? FindGetModule(library) : NULL;
  moduleObject = entry != NULL ? entry(library) : NULL;
  return 0;
}

static ThreadResult KV_THREAD_CALL DoNothing(void* unused) {
  (void)unused;
  return 0;
}

/* ---- the modes ---------------------------------------------------------- */

/* Thread B loads the module while this thread holds the lock; once B has had
 * time to reach the module's start-up, this thread does `inside`. */
static int LoadBesideHeldLock(int mode) {
  if (TakeLock() < 0) return 2;
  Thread loader;
  if (!StartThread(&loader, LoadTheModule)) return 2;
  Pause(500);
  if (mode == 0) {
    if (OpenLibrary(kOtherLibrary) == NULL) {
      fprintf(stderr, "lockhost: cannot load %s\n", kOtherLibrary);
      return 2;
    }
  } else {
    Thread helper;
    if (!StartThread(&helper, DoNothing)) return 2;
    JoinThread(helper);
  }
  GiveLock();
  JoinThread(loader);
  return 0;
}

/* This thread holds the lock and loads the module itself. */
static int LoadHoldingLock(void) {
  if (TakeLock() < 0) return 2;
  LoadTheModule(NULL);
  GiveLock();
  return 0;
}

int main(int argc, char** argv) {
  const int mode = argc > 1 ? atoi(argv[1]) : -1;
  if (argc != 2 || (mode != 0 && mode != 2 && mode != 3)) {
    fprintf(stderr, "usage: lockhost 0|2|3\n");
    return 2;
  }
  const char* secondsText = getenv("KV_LOCKHOST_SECONDS");
  const unsigned seconds = secondsText != NULL ? (unsigned)atoi(secondsText) : 20u;
  if (!ArmWatchdog(seconds > 0 ? seconds : 20u)) return 2;
  if (!FindLock()) {
    fprintf(stderr, "lockhost: Thread.dll or its counted global lock is missing\n");
    return 2;
  }
  const uint32_t locksBefore = LockCount();
  const int status = mode == 3 ? LoadHoldingLock() : LoadBesideHeldLock(mode);
  DisarmWatchdog();
  if (status != 0) return status;

  int failed = 0;
  const char* name =
      moduleObject != NULL ? ((TextFn)Slot(moduleObject, kGetClassName))(moduleObject) : NULL;
  if (name == NULL || strcmp(name, "CFATFileSystemAnalyserModule") != 0) {
    printf("FAIL: the module gave no module object\n");
    failed = 1;
  }
  /* The host's own Lock is the only one: start-up created the module object
   * without the lock, and the host's GetModule found it made. */
  if (LockCount() != locksBefore + 1) {
    printf("FAIL: the lock was taken %u times, the host's once\n", LockCount() - locksBefore);
    failed = 1;
  }
  printf("lockhost: mode %d finished\n", mode);
  return failed;
}
