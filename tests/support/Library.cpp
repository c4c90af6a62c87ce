#include "Library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kv::test {

#if defined(_WIN32)

LibraryHandle OpenLibrary(const std::string& fileName) { return LoadLibraryA(fileName.c_str()); }

void* FindExport(LibraryHandle library, const char* symbol) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

void CloseLibrary(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }

bool IsLibraryLoaded(const std::string& fileName) {
  return GetModuleHandleA(fileName.c_str()) != nullptr;
}

#else

LibraryHandle OpenLibrary(const std::string& fileName) {
  return dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindExport(LibraryHandle library, const char* symbol) { return dlsym(library, symbol); }

void CloseLibrary(LibraryHandle library) { dlclose(library); }

bool IsLibraryLoaded(const std::string& fileName) {
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);  // gives back the count that the look-up raised
  return true;
}

#endif

IModule* LoadModuleFile(const std::string& fileName, LibraryHandle* handle) {
  if (handle != nullptr) *handle = nullptr;
  LibraryHandle library = OpenLibrary(fileName);
  if (library == nullptr) return nullptr;
  using Entry = IModule* (*)(LibraryHandle);
  auto entry = reinterpret_cast<Entry>(FindExport(library, "GetModule"));
  if (entry == nullptr) {
    CloseLibrary(library);
    return nullptr;
  }
  if (handle != nullptr) *handle = library;
  return entry(library);
}

}  // namespace kv::test
