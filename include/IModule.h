// The interface of every module object (declared in the public header), and
// the process-wide access to this library's own module object.
#pragma once

#include "MomObject.h"

namespace kv {

// This library's module object, created on first use. Defined by the module.
IModule* GetModuleObject();

}  // namespace kv
