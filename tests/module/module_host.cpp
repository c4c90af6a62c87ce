// A host program for the module tests that need a process of their own.
// It loads KvFATFileSystemAnalyser.dll by its file name, as a host does, and
// reports what it saw as "key=value" lines on its standard output; the exit
// status is 0 when it could run its mode, 2 when it could not.
//
//   module_host startup [FILE] start-up effects: siblings loaded, the global
//                              lock's use, the common module's query, and the
//                              options set through GetModule's object as the
//                              label search reads them
//   module_host threads N      N threads call GetModule at once
//   module_host core-race N    N threads race for the first module object of
//                              the object model linked into this program
//   module_host load NAME      the loader given NAME (may be empty)
//   module_host sinks KIND     registers an event sink with the module, lets
//                              it go (KIND: heap, deleted; stack, out of
//                              scope; unmapped, its page given back; static,
//                              kept) and returns from main; a call the module
//                              makes on it after that crashes or, on the
//                              static sink, prints "late_call=..."
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "ByteFields.h"
#include "IFATFileSystemAnalyserModule.h"
#include "Library.h"
#include "MemoryDevice.h"
#include "ModuleLoader.h"
#include "SiblingCounters.h"

namespace {

constexpr const char* kModuleFile = "KvFATFileSystemAnalyser.dll";

void Report(const char* key, const std::string& value) {
  std::printf("%s=%s\n", key, value.c_str());
}
void Report(const char* key, std::uint64_t value) { Report(key, std::to_string(value)); }

// A FAT12 volume of 64 sectors: 1 reserved sector, 2 FATs of 1 sector, a
// root directory of 16 entries (one sector, sector 3). Its first root entry
// is a file whose write date names month 13; the second is the label
// "HOSTLABEL". With date checks off the label is found; with them on the
// first entry ends the only root block and the label stays empty.
std::vector<std::uint8_t> Fat12WithBadDateBeforeLabel() {
  std::vector<std::uint8_t> bytes(64 * 512, 0);
  const std::uint8_t jump[] = {0xEB, 0x3C, 0x90};
  std::memcpy(bytes.data(), jump, sizeof jump);
  std::memcpy(bytes.data() + 3, "MSWIN4.1", 8);
  kv::test::Put16(bytes.data() + 11, 512);
  bytes[13] = 1;
  kv::test::Put16(bytes.data() + 14, 1);
  bytes[16] = 2;
  kv::test::Put16(bytes.data() + 17, 16);
  kv::test::Put16(bytes.data() + 19, 64);
  bytes[21] = 0xF8;
  kv::test::Put16(bytes.data() + 22, 1);
  bytes[510] = 0x55;
  bytes[511] = 0xAA;
  std::uint8_t* root = bytes.data() + 3 * 512;
  std::memcpy(root, "FILE    TXT", 11);
  root[11] = 0x20;
  const std::uint16_t month13 = static_cast<std::uint16_t>((44 << 9) | (13 << 5) | 1);
  kv::test::Put16(root + 24, month13);
  std::memcpy(root + 32, "HOSTLABEL  ", 11);
  root[32 + 11] = 0x08;
  return bytes;
}

// The label that an analyser of that volume reports under `options`.
std::string LabelUnder(IFATFileSystemAnalyserModule* module, const FatAnalyserOptions& options) {
  module->SetOptions(&options);
  kv::test::MemoryDevice device(Fat12WithBadDateBeforeLabel());
  IVolumeAnalyser* analyser = nullptr;
  if (module->CreateVolumeAnalyser(&device, 0, &analyser) != 0 || analyser == nullptr)
    return "<none>";
  std::string label = analyser->GetVolumeLabel();
  analyser->Release();
  return label;
}

void ReportSiblings() {
  const bool thread = kv::test::IsLibraryLoaded("Thread.dll");
  const bool common = kv::test::IsLibraryLoaded("KvCommon.dll");
  Report("thread_loaded", thread);
  Report("common_loaded", common);
  Report("error_loaded", kv::test::IsLibraryLoaded("Error.dll"));
  // Only libraries that are already loaded are asked: loading one here
  // would start a fresh copy with fresh counts.
  if (thread) {
    IModule* module = kv::test::LoadModuleFile("Thread.dll");
    auto* base = module != nullptr
                     ? static_cast<IThreadBase*>(module->QueryInterface("IThreadBase"))
                     : nullptr;
    auto* lock = base != nullptr
                     ? static_cast<ICountedLock*>(base->GetGlobalLock()->QueryInterface("ICountedLock"))
                     : nullptr;
    if (lock != nullptr) {
      Report("thread_locks", lock->GetLockCount());
      Report("thread_unlocks", lock->GetUnlockCount());
      Report("thread_timeouts", lock->GetTimeoutCount());
    }
  }
  if (common) {
    IModule* module = kv::test::LoadModuleFile("KvCommon.dll");
    auto* counted = module != nullptr ? static_cast<ICountedCommonModule*>(
                                            module->QueryInterface("ICountedCommonModule"))
                                      : nullptr;
    if (counted != nullptr) Report("common_queries", counted->GetCommonModuleQueryCount());
  }
}

// `moduleFile` is the module's file name, or a path to it in another folder.
int Startup(const char* moduleFile) {
  // Before the load nothing of the module's family is in the process.
  Report("thread_before", kv::test::IsLibraryLoaded("Thread.dll"));
  LibraryHandle library = kv::test::OpenLibrary(moduleFile);
  if (library == nullptr) {
    Report("module", "null");
    return 2;
  }
  // Loaded, GetModule not called yet: whatever happened so far was start-up.
  ReportSiblings();
  const GetModuleEntry entry = kv::test::FindGetModule(library);
  IModule* object = entry != nullptr ? entry(library) : nullptr;
  auto* module = object != nullptr ? static_cast<IFATFileSystemAnalyserModule*>(
                                         object->QueryInterface("IFATFileSystemAnalyserModule"))
                                   : nullptr;
  if (module == nullptr) {
    Report("module", "null");
    return 2;
  }
  Report("module", module->GetClassName());
  Report("handle_is_hosts", module->GetLibraryHandle() == library);
  std::string atLoad;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(module->GetOptions());
  for (std::size_t i = 0; i < sizeof(FatAnalyserOptions); ++i) atLoad += std::to_string(bytes[i]);
  Report("options_at_load", atLoad);
  FatAnalyserOptions options{};
  Report("label_off", LabelUnder(module, options));
  options.checkDates = 1;
  Report("label_dates", LabelUnder(module, options));
  options.checkDates = 0;
  options.checkTimes = 1;
  Report("label_times", LabelUnder(module, options));
  // The start-up self-load took a load of its own that is never given back,
  // so giving back the host's one leaves the library in place.
  kv::test::CloseLibrary(library);
  Report("loaded_after_close", kv::test::IsLibraryLoaded(moduleFile));
  return 0;
}

// Starts `count` threads that wait at one gate and then run `work` at once.
template <class Work>
void RunTogether(unsigned count, Work work) {
  std::mutex mutex;
  std::condition_variable gate;
  bool open = false;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> guard(mutex);
        gate.wait(guard, [&] { return open; });
      }
      work(i);
    });
  }
  {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
  }
  gate.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void ReportDistinct(const std::vector<IModule*>& seen) {
  std::set<IModule*> distinct(seen.begin(), seen.end());
  Report("distinct", distinct.size());
  Report("null", distinct.count(nullptr));
}

int Threads(unsigned count) {
  LibraryHandle library = kv::test::OpenLibrary(kModuleFile);
  if (library == nullptr) return 2;
  const GetModuleEntry entry = kv::test::FindGetModule(library);
  if (entry == nullptr) return 2;
  std::vector<IModule*> seen(count, nullptr);
  RunTogether(count, [&](unsigned i) { seen[i] = entry(library); });
  ReportDistinct(seen);
  if (seen[0] != nullptr) Report("class", seen[0]->GetClassName());
  ReportSiblings();
  return 0;
}

// The object model linked into this program has a module object of its own,
// not created at start-up: here the threads really race for its creation.
int CoreRace(unsigned count) {
  std::vector<IModule*> seen(count, nullptr);
  RunTogether(count, [&](unsigned i) { seen[i] = kv::GetModuleObject(); });
  ReportDistinct(seen);
  ReportSiblings();
  return 0;
}

// An event sink that a host lets go before the process ends. Any call on it
// made after main has returned is printed, for the sink that is still there
// to be called.
class HostSink final : public IObject {
 public:
  IObject* QueryInterface(const char* name) override {
    Late("QueryInterface");
    return name != nullptr && std::strcmp(name, "1") == 0 ? this : nullptr;
  }
  std::int32_t Release() override {
    Late("Release");
    return --references;
  }
  std::int32_t AddRef() override {
    Late("AddRef");
    return ++references;
  }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "HostSink"; }

  static inline bool mainReturned = false;
  std::int32_t references = 0;

 private:
  static void Late(const char* operation) {
    if (!mainReturned) return;
    std::printf("late_call=%s\n", operation);
    std::fflush(stdout);
  }
};

// A page of its own, so that a call on a sink placed there after the page
// is given back faults at once.
void* TakePage() {
#if defined(_WIN32)
  return VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return page == MAP_FAILED ? nullptr : page;
#endif
}

void GiveBackPage(void* page) {
#if defined(_WIN32)
  VirtualFree(page, 0, MEM_RELEASE);
#else
  munmap(page, 4096);
#endif
}

void RegisterOnStack(IFATFileSystemAnalyserModuleTable* module) {
  HostSink sink;
  module->AddEventSink("kv.host.stack", &sink);
  Report("references", sink.references);
}

HostSink staticSink;

int Sinks(const std::string& kind) {
  IModule* object = kv::test::LoadModuleFile(kModuleFile);
  if (object == nullptr) return 2;
  auto* module = static_cast<IFATFileSystemAnalyserModuleTable*>(object);
  if (kind == "heap") {
    auto* sink = new HostSink;
    module->AddEventSink("kv.host.heap", sink);
    Report("references", sink->references);
    delete sink;
  } else if (kind == "stack") {
    RegisterOnStack(module);
  } else if (kind == "unmapped") {
    void* page = TakePage();
    if (page == nullptr) return 2;
    auto* sink = new (page) HostSink;
    module->AddEventSink("kv.host.unmapped", sink);
    Report("references", sink->references);
    sink->~HostSink();
    GiveBackPage(page);
  } else if (kind == "static") {
    module->AddEventSink("kv.host.static", &staticSink);
    Report("references", staticSink.references);
  } else {
    return 2;
  }
  HostSink::mainReturned = true;
  return 0;
}

int Load(const char* name) {
  IModule* module = kv::LoadModule(name);
  Report("module", module != nullptr ? module->GetModuleName() : "null");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const unsigned count = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
  int status = 2;
  if (mode == "startup") {
    status = Startup(argc > 2 ? argv[2] : kModuleFile);
  } else if (mode == "threads" && count > 0) {
    status = Threads(count);
  } else if (mode == "core-race" && count > 0) {
    status = CoreRace(count);
  } else if (mode == "load" && argc > 2) {
    status = Load(argv[2]);
  } else if (mode == "sinks" && argc > 2) {
    status = Sinks(argv[2]);
  } else {
    std::fprintf(stderr, "usage: module_host startup|threads N|core-race N|load NAME|sinks KIND\n");
  }
  std::fflush(stdout);
  return status;
}
