#include "LibraryPlatform.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZED_DLOPEN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_SANITIZED_DLOPEN 1
#endif
#endif

#if defined(KV_SANITIZED_DLOPEN)
namespace {

// The sanitizers' dlopen interceptors make their runtime the caller of
// dlopen, which hides the caller's RUNPATH ($ORIGIN). Sanitized builds
// therefore look beside the object holding this code themselves, which is
// the folder that RUNPATH names.
LibraryHandle OpenBesideSelf(const char* fileName) {
  Dl_info info{};
  std::string self;
  if (dladdr(reinterpret_cast<void*>(&OpenLibrary), &info) != 0 && info.dli_fname != nullptr &&
      std::strchr(info.dli_fname, '/') != nullptr) {
    self = info.dli_fname;
  } else {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return nullptr;
    self.assign(path, static_cast<std::size_t>(length));
  }
  const std::string beside = self.substr(0, self.rfind('/') + 1) + fileName;
  return dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace
#endif

LibraryHandle OpenLibrary(const char* fileName) noexcept {
  LibraryHandle library = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
#if defined(KV_SANITIZED_DLOPEN)
  if (library == nullptr && std::strchr(fileName, '/') == nullptr) {
    try {
      library = OpenBesideSelf(fileName);
    } catch (...) {
      library = nullptr;
    }
  }
#endif
  return library;
}

void* FindExport(LibraryHandle library, const char* symbol) noexcept {
  return dlsym(library, symbol);
}

void CloseLibrary(LibraryHandle library) noexcept { dlclose(library); }

#endif

}  // namespace kv::platform
