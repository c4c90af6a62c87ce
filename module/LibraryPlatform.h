// The platform's library loader behind three calls. A bare file name is
// never looked up in the current working directory: on Linux dlopen does not
// search it, and the project's libraries carry a RUNPATH of $ORIGIN so that
// siblings beside them are found; on Windows the search is limited to the
// application's folder, the system folders and folders the host added.
#pragma once

#include "IModule.h"

namespace kv::platform {

// The handle of the library file `fileName`, loading it or raising its load
// count; null when it cannot be loaded.
LibraryHandle OpenLibrary(const char* fileName) noexcept;
// The address of the export `symbol`, or null.
void* FindExport(LibraryHandle library, const char* symbol) noexcept;
// Gives back one load taken by OpenLibrary.
void CloseLibrary(LibraryHandle library) noexcept;

}  // namespace kv::platform
