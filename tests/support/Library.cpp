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

LibraryHandle OpenLibrary(const std::string& fileName) {
  // A bare name beside this program by its full path first: the loader's
  // own search would try LD_LIBRARY_PATH before RUNPATH ($ORIGIN), and a
  // sanitizer's dlopen interceptor hides RUNPATH.
  if (fileName.find('/') == std::string::npos) {
    if (LibraryHandle beside = dlopen(BesideProgram(fileName).c_str(), RTLD_NOW | RTLD_LOCAL))
      return beside;
  }
  return dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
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
  // A library opened by its full path beside this program is known by that
  // path (or its soname), not always by its bare name.
  for (const std::string& name :
       {fileName.find('/') == std::string::npos ? BesideProgram(fileName) : fileName, fileName}) {
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    dlclose(handle);  // gives back the count that the look-up raised
    return true;
  }
  return false;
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
