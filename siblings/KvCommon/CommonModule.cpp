// The sibling module "KvCommon". The analyser module only loads it and asks
// it for ICommonModule at start-up; the module counts the queries it gets so
// that a host can see that this happened.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>

#include "ModuleEntry.h"
#include "SiblingContracts.h"
#include "SiblingCounters.h"
#include "SiblingModule.h"

namespace {

class CCommonModule : public ICountedCommonModule, public kv::SiblingModuleBase {
 public:
  static constexpr const char* kClassName = "CCommonModule";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<ICommonModule, IModule, ICountedCommonModule>();
  }

  const char* GetModuleName() override { return "KvCommon"; }
  LibraryHandle GetLibraryHandle() override { return LoadedHandle(); }

  std::uint32_t GetQueryCount() override { return queries_.load(std::memory_order_relaxed); }
  std::uint32_t GetCommonModuleQueryCount() override {
    return commonQueries_.load(std::memory_order_relaxed);
  }

  IObject* AfterQuery(const char* name, IObject* answer) noexcept {
    queries_.fetch_add(1, std::memory_order_relaxed);
    if (answer != nullptr && name != nullptr) {
      const char* asked = *name == '*' ? name + 1 : name;
      if (std::strcmp(asked, kv::InterfaceName<ICommonModule>()) == 0)
        commonQueries_.fetch_add(1, std::memory_order_relaxed);
    }
    return answer;
  }

 private:
  std::atomic<std::uint32_t> queries_{0};
  std::atomic<std::uint32_t> commonQueries_{0};
};

CSiblingModule<CCommonModule> commonModule;

}  // namespace

KV_MODULE_EXPORT IModule* GetModule(LibraryHandle handle) {
  commonModule.StoreHandle(handle);
  return &commonModule;
}
