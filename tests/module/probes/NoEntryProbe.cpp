// A library without the GetModule export: it exports a look-alike instead.
#include "ModuleEntry.h"

KV_MODULE_EXPORT IModule* GetModuleObject(LibraryHandle) { return nullptr; }
