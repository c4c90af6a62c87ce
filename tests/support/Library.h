// Loading a library the way a host does: by file name through the platform's
// loader (LoadLibraryA and GetProcAddress on Windows, dlopen and dlsym
// elsewhere), and asking whether a library is loaded without loading it.
#pragma once

#include <string>

#include "IModule.h"

namespace kv::test {

// The handle of library `fileName` (a bare file name or a path), or null.
LibraryHandle OpenLibrary(const std::string& fileName);
void* FindExport(LibraryHandle library, const char* symbol);
void CloseLibrary(LibraryHandle library);

// Whether a library of that file name is loaded in this process now; never
// loads it (dlopen with RTLD_NOLOAD, GetModuleHandleA).
bool IsLibraryLoaded(const std::string& fileName);

// Loads `fileName` and calls its GetModule with the handle it got; null when
// the library cannot be loaded or has no GetModule. `handle`, when given,
// receives the library handle (null on failure).
IModule* LoadModuleFile(const std::string& fileName, LibraryHandle* handle = nullptr);

}  // namespace kv::test
