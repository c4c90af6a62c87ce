/*
 * Serves a whole Error module from static objects and counts what is asked of it. GetModule hands
 * out one module object; querying it for IErrorBase leads to the base part, whose GetErrorLog
 * leads to the log, while other names go to the inherited lookup. The parts share the four
 * counters below, which are never reset.
 */
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>

#include "ErrorProbe.h"
#include "ModuleEntry.h"
#include "MomStackObject.h"
#include "SiblingContracts.h"

namespace {

std::atomic<std::uint32_t> baseQueries{0};
std::atomic<std::uint32_t> logRequests{0};
std::atomic<std::uint32_t> allocations{0};
std::atomic<std::uint32_t> additions{0};

// The environment is read again on each call; with the variable unset no mode matches.
bool ModeIs(const char* mode) {
  const char* chosen = std::getenv("KV_ERROR_PROBE_MODE");
  return chosen != nullptr && std::strcmp(chosen, mode) == 0;
}

// Room for a few records; the probe never frees them.
constexpr std::size_t kRecordRoom = 1024;
constexpr std::size_t kRecords = 8;
// 1024 is a multiple of the array's alignment, so each row starts aligned and one byte further
// never is.
alignas(std::max_align_t) unsigned char records[kRecords][kRecordRoom];

class CProbeLog : public IErrorLog {
 public:
  static constexpr const char* kClassName = "CProbeLog";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<IErrorLog>();
  }
  // The object is not looked at or kept, so a null one counts too.
  std::int32_t AddError(IErrorObject*) override {
    additions.fetch_add(1);
    return 0;
  }
  std::uint32_t GetErrorCount() override { return additions.load(); }
  void* AllocateRecord(std::uint32_t size) override {
    const std::uint32_t index = allocations.fetch_add(1);
    // One byte is held back for the misaligned answer: 1023 bytes from offset 1 end exactly at
    // 1024. A refused size still uses up its index.
    if (size > kRecordRoom - 1 || index >= kRecords) return nullptr;
    return ModeIs("misaligned") ? records[index] + 1 : records[index];
  }
};

CMomStackObject<CMomObject<CProbeLog>> probeLog;

class CProbeBase : public IErrorBase {
 public:
  static constexpr const char* kClassName = "CProbeBase";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<IErrorBase>();
  }
  IErrorLog* GetErrorLog() override {
    logRequests.fetch_add(1);
    return ModeIs("null-log") ? nullptr : &probeLog;
  }
};

CMomStackObject<CMomObject<CProbeBase>> probeBase;

class CProbeModule : public IErrorProbeCounters {
 public:
  static constexpr const char* kClassName = "CProbeModule";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<IErrorProbeCounters>();
  }
  std::uint32_t GetBaseQueries() override { return baseQueries.load(); }
  std::uint32_t GetLogRequests() override { return logRequests.load(); }
  std::uint32_t GetAllocations() override { return allocations.load(); }
  std::uint32_t GetAdditions() override { return additions.load(); }
};

// The module object: answers "IErrorBase" through its part, by mode.
class CProbeModuleObject final : public CMomStackObject<CMomObject<CProbeModule>> {
 public:
  IObject* QueryInterface(const char* name) override {
    if (name != nullptr && std::strcmp(name, kv::InterfaceName<IErrorBase>()) == 0) {
      // fetch_add gives the old value, so among racing threads exactly one gets 1.
      const std::uint32_t asked = baseQueries.fetch_add(1) + 1;
      if (ModeIs("refuse-first") && asked == 1) return nullptr;
      return &probeBase;
    }
    return CMomStackObject<CMomObject<CProbeModule>>::QueryInterface(name);
  }
};

CProbeModuleObject probeModule;

}  // namespace

// The module object is reached as an IModule by the loader, which only uses
// the object contract of it.
KV_MODULE_EXPORT IModule* GetModule(LibraryHandle) {
  // CProbeModuleObject does not derive from IModule, so the cast goes through IObject, the base
  // whose methods the caller uses.
  return reinterpret_cast<IModule*>(static_cast<IObject*>(&probeModule));
}
