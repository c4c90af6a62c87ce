#include "Library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace kv::test {

#if defined(_WIN32)

LibraryHandle OpenLibrary(const std::string& fileName) { return LoadLibraryA(fileName.c_str()); }

void* FindExport(LibraryHandle library, const char* symbol) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

void CloseLibrary(LibraryHandle library) { FreeLibrary(static_cast<HMODULE>(library)); }

std::string LastLoadError() { return "error " + std::to_string(GetLastError()); }

std::string BesideProgram(const std::string& fileName) {
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  if (length == 0 || length >= sizeof self) return fileName;
  const std::string path(self, length);
  return path.substr(0, path.find_last_of("\\/") + 1) + fileName;
}

bool IsLibraryLoaded(const std::string& fileName) {
  return GetModuleHandleA(fileName.c_str()) != nullptr;
}

#else

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_TEST_SANITIZED_DLOPEN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_TEST_SANITIZED_DLOPEN 1
#endif
#endif

LibraryHandle OpenLibrary(const std::string& fileName) {
  LibraryHandle library = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
#if defined(KV_TEST_SANITIZED_DLOPEN)
  if (library == nullptr && fileName.find('/') == std::string::npos)
    library = dlopen(BesideProgram(fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  return library;
}

void* FindExport(LibraryHandle library, const char* symbol) { return dlsym(library, symbol); }

void CloseLibrary(LibraryHandle library) { dlclose(library); }

std::string LastLoadError() {
  const char* text = dlerror();
  return text != nullptr ? text : "";
}

std::string BesideProgram(const std::string& fileName) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return fileName;
  const std::string path(self, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1) + fileName;
}

bool IsLibraryLoaded(const std::string& fileName) {
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);  // gives back the count that the look-up raised
  return true;
}

#endif

GetModuleEntry FindGetModule(LibraryHandle library) {
  return reinterpret_cast<GetModuleEntry>(FindExport(library, kGetModuleExport));
}

IModule* LoadModuleFile(const std::string& fileName, LibraryHandle* handle) {
  if (handle != nullptr) *handle = nullptr;
  LibraryHandle library = OpenLibrary(fileName);
  if (library == nullptr) return nullptr;
  const GetModuleEntry entry = FindGetModule(library);
  if (entry == nullptr) {
    CloseLibrary(library);
    return nullptr;
  }
  if (handle != nullptr) *handle = library;
  return entry(library);
}

}  // namespace kv::test
