#include "LibraryPlatform.h"

#include <cstring>
#include <string>

#if defined(_WIN32)
#include <windows.h>

// The base address of the image that holds this code, from the linker.
extern "C" IMAGE_DOS_HEADER __ImageBase;
#else
#include <dlfcn.h>
#include <unistd.h>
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

// The full path of `module`'s file (null: the program's), or empty.
std::wstring ModulePath(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    // Cut short: grow up to the longest path the system has.
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

// `path` up to and with its last separator; empty when it has none.
std::wstring FolderOf(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

std::wstring OwnPath() { return ModulePath(reinterpret_cast<HMODULE>(&__ImageBase)); }

// `text` read in the ANSI code page, as LoadLibraryA reads it; empty when it
// cannot be converted.
std::wstring Widened(const char* text) {
  const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (length <= 1) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), length) != length) return {};
  wide.resize(static_cast<std::size_t>(length) - 1);
  return wide;
}

// The library at the full path `path`; its own imports are looked up in the
// safe places.
HMODULE LoadByPath(const std::wstring& path) noexcept {
  return LoadLibraryExW(path.c_str(), nullptr, HasSafeSearch() ? LOAD_LIBRARY_SEARCH_DEFAULT_DIRS : 0);
}

// A bare file name: beside this library first, then the safe places. Where
// the system cannot limit its search, the application's folder and the
// system folder are tried by full path instead.
HMODULE OpenBareName(const char* fileName) {
  const std::wstring name = Widened(fileName);
  if (name.empty()) return nullptr;
  const std::wstring own = FolderOf(OwnPath());
  if (!own.empty()) {
    if (HMODULE beside = LoadByPath(own + name)) return beside;
  }
  if (HasSafeSearch()) return LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  const std::wstring application = FolderOf(ModulePath(nullptr));
  if (!application.empty()) {
    if (HMODULE found = LoadByPath(application + name)) return found;
  }
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  return LoadByPath(std::wstring(system, length) + L'\\' + name);
}

}  // namespace

LibraryHandle OpenLibrary(const char* fileName) noexcept {
  // A name with a folder or a drive names its file itself.
  if (std::strpbrk(fileName, "\\/:") == nullptr) {
    try {
      return OpenBareName(fileName);
    } catch (...) {
      return nullptr;  // no memory for the path
    }
  }
  if (HasSafeSearch())
    return LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  return LoadLibraryA(fileName);
}

LibraryHandle OpenOwnLibrary() noexcept {
  try {
    const std::wstring own = OwnPath();
    return own.empty() ? nullptr : LoadByPath(own);
  } catch (...) {
    return nullptr;
  }
}

void* FindExport(LibraryHandle library, const char* symbol) noexcept {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

void CloseLibrary(LibraryHandle library) noexcept { FreeLibrary(static_cast<HMODULE>(library)); }

#else

namespace {

// The path of the running program, or empty.
std::string ProgramPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

// The path by which the object holding this code was loaded (the library's
// as the loader recorded it, made absolute against the folder it was loaded
// from), or the program's own. Taken once, at the first load of a sibling
// during start-up, before the host can change its folder.
std::string FindOwnPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OpenLibrary), &info) != 0 && info.dli_fname != nullptr &&
      std::strchr(info.dli_fname, '/') != nullptr) {
    if (info.dli_fname[0] == '/') return info.dli_fname;
    char folder[4096];
    if (getcwd(folder, sizeof folder) != nullptr) return std::string(folder) + '/' + info.dli_fname;
  }
  return ProgramPath();
}

const std::string& OwnPath() {
  static const std::string path = FindOwnPath();
  return path;
}

// `path` up to and with its last slash; empty when it has none.
std::string FolderOf(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The system's library folders, as the loader's default search names them.
constexpr const char* kSystemFolders[] = {
#if defined(KV_LIBRARY_ARCHITECTURE)
    "/lib/" KV_LIBRARY_ARCHITECTURE "/", "/usr/lib/" KV_LIBRARY_ARCHITECTURE "/",
#endif
#if defined(__LP64__)
    "/lib64/", "/usr/lib64/",
#endif
    "/lib/", "/usr/lib/"};

LibraryHandle OpenPath(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

// A bare file name, always by a full path, as on Windows: beside the object
// holding this code, then beside the program, then in the system's library
// folders. The loader's own search is never used: it reads LD_LIBRARY_PATH
// before any RUNPATH, so a folder there could put another sibling in place.
LibraryHandle OpenBareName(const char* fileName) {
  const std::string own = FolderOf(OwnPath());
  if (!own.empty()) {
    if (LibraryHandle beside = OpenPath(own + fileName)) return beside;
  }
  const std::string program = FolderOf(ProgramPath());
  if (!program.empty() && program != own) {
    if (LibraryHandle found = OpenPath(program + fileName)) return found;
  }
  for (const char* folder : kSystemFolders) {
    if (LibraryHandle found = OpenPath(std::string(folder) + fileName)) return found;
  }
  return nullptr;
}

}  // namespace

LibraryHandle OpenLibrary(const char* fileName) noexcept {
  // A name with a slash names its file itself.
  if (std::strchr(fileName, '/') != nullptr) return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
  try {
    return OpenBareName(fileName);
  } catch (...) {
    return nullptr;  // no memory for the path
  }
}

LibraryHandle OpenOwnLibrary() noexcept {
  try {
    const std::string own = OwnPath();
    return own.empty() ? nullptr : dlopen(own.c_str(), RTLD_NOW | RTLD_LOCAL);
  } catch (...) {
    return nullptr;
  }
}

void* FindExport(LibraryHandle library, const char* symbol) noexcept {
  return dlsym(library, symbol);
}

void CloseLibrary(LibraryHandle library) noexcept { dlclose(library); }

#endif

}  // namespace kv::platform
