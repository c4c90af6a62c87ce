#include "ModuleLoader.h"

#include <cstring>

#include "LibraryPlatform.h"
#include "ModuleEntry.h"

namespace kv {

IModule* LoadModule(const char* name) noexcept {
  if (name == nullptr) return nullptr;
  char fileName[512];
  std::size_t length = 0;
  for (; name[length] != '\0'; ++length) {
    if (length >= kMaxModuleNameLength) return nullptr;
    fileName[length] = name[length];
  }
  std::memcpy(fileName + length, ".dll", 5);

  LibraryHandle library = platform::OpenLibrary(fileName);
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

}  // namespace kv
