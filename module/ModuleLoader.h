// Loading a module by its short name: the library file is the name followed
// by ".dll" on every platform, and its GetModule export gives the module
// object. Keeps no state; every call loads again and calls the entry again.
#pragma once

#include <cstddef>

#include "IModule.h"

namespace kv {

inline constexpr std::size_t kMaxModuleNameLength = 256;

// The module object of library `name` + ".dll", or null: for a null name, a
// name of more than 256 characters, a library that cannot be loaded, one
// without GetModule (given back), or an entry that throws or gives null.
IModule* LoadModule(const char* name) noexcept;

// The module object of the library file that holds this code, loaded by its
// own full path, or null as for LoadModule.
IModule* LoadOwnModule() noexcept;

}  // namespace kv
