// A well-behaved module: one static module object; GetModule stores the
// handle and counts its calls.
#include <atomic>
#include <span>

#include "ModuleEntry.h"
#include "MomStackObject.h"
#include "ProbeModule.h"

namespace {

// Its state is public because GetModule, a free function, writes it directly.
class CCountingProbe : public ICountingProbe {
 public:
  static constexpr const char* kClassName = "CCountingProbe";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<ICountingProbe, IModule>();
  }

  const char* GetModuleName() override { return "CountingProbe"; }
  LibraryHandle GetLibraryHandle() override { return handle.load(); }
  std::uint32_t GetEntryCalls() override { return calls.load(); }

  // Null until GetModule first runs; a later call overwrites it, so the last handle passed wins.
  std::atomic<LibraryHandle> handle{nullptr};
  std::atomic<std::uint32_t> calls{0};
};

CMomStackObject<CMomObject<CCountingProbe>> probe;

}  // namespace

KV_MODULE_EXPORT IModule* GetModule(LibraryHandle handle) {
  probe.handle.store(handle);
  // One atomic step, so calls from several threads at once are not lost: three calls make
  // GetEntryCalls answer 3.
  probe.calls.fetch_add(1);
  return &probe;
}
