// The platform's library loader behind a few calls. A bare file name is
// looked up by full paths alone, the same on both platforms: beside the
// library file that holds this code first, then beside the program, then in
// the system's folders; never in the current working directory, never on a
// search path the environment sets (LD_LIBRARY_PATH, PATH).
// - Linux: the folders are tried in that order by dlopen of a full path, the
//   system's being /lib and /usr/lib with their multiarch and lib64 forms;
// - Windows: the file beside is loaded first, by its full path (the wide
//   path of this library's own file, so that any folder name works), then
//   the search is limited to the application's folder, the system folder and
//   folders the host added.
#pragma once

#include "IModule.h"

namespace kv::platform {

// The handle of the library file `fileName`, loading it or raising its load
// count; null when it cannot be loaded.
LibraryHandle OpenLibrary(const char* fileName) noexcept;
// The handle of the library file that holds this code, loaded again by its
// own full path (its load count raised); null when that fails.
LibraryHandle OpenOwnLibrary() noexcept;
// The address of the export `symbol`, or null.
void* FindExport(LibraryHandle library, const char* symbol) noexcept;
// Gives back one load taken by OpenLibrary or OpenOwnLibrary.
void CloseLibrary(LibraryHandle library) noexcept;

}  // namespace kv::platform
