// The interface of every module object, and the process-wide access to this
// library's own module object.
#pragma once

#include "MomObject.h"

// Pointer-sized library handle, as the platform's loader gives it.
using LibraryHandle = void*;

struct IModule : IObject {
  virtual const char* GetModuleName() = 0;
  virtual LibraryHandle GetLibraryHandle() = 0;
};

namespace kv {

// This library's module object, created on first use. Defined by the module.
IModule* GetModuleObject();

}  // namespace kv
