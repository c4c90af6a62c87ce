#include "ModuleLoader.h"

#include <cstring>

#include "LibraryPlatform.h"
#include "ModuleEntry.h"

namespace kv {

namespace {

// The module object behind a library just loaded: its GetModule called with
// the library's handle.
IModule* EnterLibrary(LibraryHandle library) noexcept {
  if (library == nullptr) return nullptr;
  auto entry = reinterpret_cast<GetModuleEntry>(platform::FindExport(library, kGetModuleExport));
  if (entry == nullptr) {
    platform::CloseLibrary(library);
    return nullptr;
  }
  // The library stays loaded whatever the entry does.
  try {
    return entry(library);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

IModule* LoadModule(const char* name) noexcept {
  if (name == nullptr) return nullptr;
  char fileName[512];
  std::size_t length = 0;
  for (; name[length] != '\0'; ++length) {
    if (length >= kMaxModuleNameLength) return nullptr;
    fileName[length] = name[length];
  }
  std::memcpy(fileName + length, ".dll", 5);

  return EnterLibrary(platform::OpenLibrary(fileName));
}

IModule* LoadOwnModule() noexcept { return EnterLibrary(platform::OpenOwnLibrary()); }

}  // namespace kv
