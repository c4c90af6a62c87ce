#include "LibraryPlatform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kv::platform {

#if defined(_WIN32)

namespace {

// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS exists where kernel32 offers
// AddDllDirectory; older systems would reject the flag.
bool HasSafeSearch() noexcept {
  static const bool available = [] {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    return kernel != nullptr && GetProcAddress(kernel, "AddDllDirectory") != nullptr;
  }();
  return available;
}

}  // namespace

LibraryHandle OpenLibrary(const char* fileName) noexcept {
  if (HasSafeSearch())
    return LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  return LoadLibraryA(fileName);
}

void* FindExport(LibraryHandle library, const char* symbol) noexcept {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

void CloseLibrary(LibraryHandle library) noexcept { FreeLibrary(static_cast<HMODULE>(library)); }

#else

LibraryHandle OpenLibrary(const char* fileName) noexcept {
  return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

void* FindExport(LibraryHandle library, const char* symbol) noexcept {
  return dlsym(library, symbol);
}

void CloseLibrary(LibraryHandle library) noexcept { dlclose(library); }

#endif

}  // namespace kv::platform
