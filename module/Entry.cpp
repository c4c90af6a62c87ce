// The library's exports and its start-up. Built only into the module library.
#include <cstdint>
#include <cstring>

#include "FatModule.h"
#include "ModuleEntry.h"
#include "ModuleLoader.h"

// The version this library was built as, which a host may check before it
// calls GetModule. A constant: any thread, any time, no start-up needed.
KV_MODULE_EXPORT std::uint32_t KVFAT_CDECL GetModuleVersion() noexcept { return KVFAT_VERSION; }

KV_MODULE_EXPORT IModule* KVFAT_CDECL GetModule(LibraryHandle handle) {
  kv::StoreLibraryHandle(handle);
  try {
    return kv::GetModuleObject();
  } catch (...) {
    return nullptr;  // nothing crosses the library boundary
  }
}

namespace {

// Start-up runs inside the platform's loader, on the thread that loads the
// library. It is framed by these two markers (see BeginLibraryStartup).
struct StartupBegins {
  StartupBegins() noexcept { kv::BeginLibraryStartup(); }
};

// Start-up, first: load the common module and ask it for its interface.
struct QueryCommonModule {
  QueryCommonModule() {
    IModule* common = kv::LoadModule("KvCommon");
    if (common == nullptr) return;
    static constexpr const char kShortName[] = "Common";
    char interfaceName[512];
    std::size_t used = 0;
    interfaceName[used++] = 'I';
    for (std::size_t i = 0; kShortName[i] != '\0' && i < kv::kMaxModuleNameLength; ++i)
      interfaceName[used++] = kShortName[i];
    std::memcpy(interfaceName + used, "Module", 7);
    common->QueryInterface(interfaceName);  // the answer is not kept
  }
};

// Start-up, second: load this library by its own full path, so that a copy
// under another name or beside another copy loads itself and nothing else.
// The platform finds it already loaded; its GetModule stores the handle and
// creates the module object. The load taken here is never given back.
struct LoadSelf {
  LoadSelf() { kv::selfModule = kv::LoadOwnModule(); }
};

// Whatever the self-load did, later calls of GetModuleObject come from
// outside the loader and take the global lock again.
struct StartupEnds {
  StartupEnds() noexcept { kv::EndLibraryStartup(); }
};

// Initialised in declaration order during the library's own initialisation.
StartupBegins startupBegins;
QueryCommonModule queryCommonModule;
LoadSelf loadSelf;
StartupEnds startupEnds;

}  // namespace
