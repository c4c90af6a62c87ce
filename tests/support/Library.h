// Loading a library the way a host does: by file name or full path through
// the platform's loader (LoadLibraryA and GetProcAddress on Windows, dlopen
// and dlsym elsewhere), finding its GetModule, closing it, and asking
// whether a library is loaded without loading it.
#pragma once

#include <string>

#include "IModule.h"
#include "ModuleEntry.h"

namespace kv::test {

// The handle of library `fileName` (a bare file name or a path), or null.
// A bare name is looked up as the platform's loader looks it up for this
// program; a sanitized build, whose dlopen interceptor hides this program's
// RUNPATH, also looks beside the program itself.
LibraryHandle OpenLibrary(const std::string& fileName);
void* FindExport(LibraryHandle library, const char* symbol);
// The library's GetModule export, or null.
GetModuleEntry FindGetModule(LibraryHandle library);
void CloseLibrary(LibraryHandle library);
// Why the last OpenLibrary failed, as the platform says it.
std::string LastLoadError();

// The full path of `fileName` in the folder of the running program.
std::string BesideProgram(const std::string& fileName);

// Whether a library of that file name is loaded in this process now; never
// loads it (dlopen with RTLD_NOLOAD, GetModuleHandleA).
bool IsLibraryLoaded(const std::string& fileName);

// Loads `fileName` and calls its GetModule with the handle it got; null when
// the library cannot be loaded or has no GetModule. `handle`, when given,
// receives the library handle (null on failure).
IModule* LoadModuleFile(const std::string& fileName, LibraryHandle* handle = nullptr);

}  // namespace kv::test
