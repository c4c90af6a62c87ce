/*
 * Answers as an error module through hand-laid function tables and appends text entries to one
 * static journal. GetModule keeps the handle and gives the module object; a query there for
 * "IErrorBase" leads to the base object, whose GetErrorLog picks one of two logs sharing a single
 * table. All state is static, unlocked and never reset, so entries and used record blocks add up
 * for as long as the library stays loaded.
 */
#include "FakeError.h"

#include <stdio.h>
#include <string.h>

#include "HostAbi.h"

#if defined(_WIN32)
#define KV_EXPORT __declspec(dllexport)
#else
#define KV_EXPORT __attribute__((visibility("default")))
#endif

static FakeErrorJournal journal;

/* Appends at the terminator strlen finds; the static journal starts zeroed, so the first entry
   lands at offset 0. snprintf cuts an entry to the room left and still terminates it, so a full
   journal drops further text. Formats with fewer than two numbers ignore the spare arguments. */
static void Note(const char* format, unsigned a, unsigned b) {
  const size_t used = strlen(journal.events);
  snprintf(journal.events + used, sizeof journal.events - used, format, a, b);
}

/* Every object here is a table pointer and a small number. */
typedef struct FakeObject {
  const void* table;
  unsigned id;
} FakeObject;

static void* KV_THISCALL AnswerNothing(void* self, const char* name);
static int32_t KV_THISCALL Uncounted(void* self) {
  (void)self;
  return 0;
}
static void* KV_THISCALL NoClone(void* self, void* outer) {
  (void)self;
  (void)outer;
  return NULL;
}
static const char* KV_THISCALL ClassName(void* self) {
  (void)self;
  return "FakeError";
}

/* ---- the two logs ---- */

static int32_t KV_THISCALL AddError(void* self, void* record) {
  Note("AddError@%u ", ((FakeObject*)self)->id, 0);
  journal.lastRecord = record;
  return 0;
}

static uint32_t KV_THISCALL GetErrorCount(void* self) {
  (void)self;
  Note("GetErrorCount ", 0, 0);
  return 0;
}

/* Room for a few records, aligned for any object. */
static union {
  long double alignment;
  unsigned char bytes[4][1024];
} room;
static unsigned roomUsed = 0;

static void* KV_THISCALL AllocateRecord(void* self, uint32_t size) {
  Note("AllocateRecord@%u(%u) ", ((FakeObject*)self)->id, size);
  /* Each grant uses a whole 1024-byte block, even for 548 bytes, and none comes back: a fifth
     grant is refused. A refusal is still journaled but leaves lastMemory as it was. */
  if (size > sizeof room.bytes[0] || roomUsed == 4) return NULL;
  journal.lastMemory = room.bytes[roomUsed++];
  return journal.lastMemory;
}

/* Callers pick entries by position, so the order is the contract: GetErrorCount must fill slot 6
   to keep AllocateRecord at 7. */
static const struct {
  QueryInterfaceFn QueryInterface;
  CountFn Release;
  CountFn AddRef;
  CloneFn Clone;
  TextFn GetClassName;
  int32_t(KV_THISCALL* AddError)(void*, void*);
  U32Fn GetErrorCount;
  void* (KV_THISCALL* AllocateRecord)(void*, uint32_t);
} kLogTable = {AnswerNothing, Uncounted,     Uncounted,     NoClone,
               ClassName,     AddError,      GetErrorCount, AllocateRecord};

static FakeObject logs[2] = {{&kLogTable, 1}, {&kLogTable, 2}};

/* ---- IErrorBase ---- */

static unsigned logCalls = 0;

static void* KV_THISCALL GetErrorLog(void* self) {
  (void)self;
  /* Calls 0, 1, 2 give logs 1, 2, 1. */
  FakeObject* log = &logs[logCalls++ % 2];
  Note("GetErrorLog>%u ", log->id, 0);
  return log;
}

static const struct {
  QueryInterfaceFn QueryInterface;
  CountFn Release;
  CountFn AddRef;
  CloneFn Clone;
  TextFn GetClassName;
  PointerFn GetErrorLog;
} kBaseTable = {AnswerNothing, Uncounted, Uncounted, NoClone, ClassName, GetErrorLog};

static FakeObject base = {&kBaseTable, 0};

/* ---- the module object ---- */

static void* libraryHandle = NULL;

static void* KV_THISCALL ModuleQueryInterface(void* self, const char* name) {
  /* Returns before strcmp could read a null name, so such a query leaves no entry. */
  if (name == NULL) return NULL;
  Note(strcmp(name, "IErrorBase") == 0 ? "Query(IErrorBase) " : "Query(other) ", 0, 0);
  if (strcmp(name, "IErrorBase") == 0) return &base;
  if (name[0] == '1' || strcmp(name, "IModule") == 0) return self;
  return NULL;
}

static const char* KV_THISCALL ModuleName(void* self) {
  (void)self;
  return "Error";
}

static void* KV_THISCALL LibraryHandleOf(void* self) {
  (void)self;
  return libraryHandle;
}

static const struct {
  QueryInterfaceFn QueryInterface;
  CountFn Release;
  CountFn AddRef;
  CloneFn Clone;
  TextFn GetClassName;
  TextFn GetModuleName;
  PointerFn GetLibraryHandle;
} kModuleTable = {ModuleQueryInterface, Uncounted, Uncounted, NoClone, ClassName, ModuleName,
                  LibraryHandleOf};

static FakeObject module = {&kModuleTable, 0};

static void* KV_THISCALL AnswerNothing(void* self, const char* name) {
  (void)self;
  (void)name;
  return NULL;
}

KV_EXPORT void* GetModule(void* handle) {
  libraryHandle = handle;
  Note("GetModule ", 0, 0);
  return &module;
}

KV_EXPORT const FakeErrorJournal* FakeErrorJournalOf(void) { return &journal; }
