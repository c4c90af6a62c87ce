// A module library whose entry gives no module object.
#include "ModuleEntry.h"

KV_MODULE_EXPORT IModule* GetModule(LibraryHandle) { return nullptr; }
