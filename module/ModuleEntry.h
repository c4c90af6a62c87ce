// The export of every module library: GetModule(handle) hands out the
// module object (the analyser module also exports GetModuleVersion). C
// linkage and undecorated names, so that any host finds them; their types
// and names are in the public header.
#pragma once

#include "IModule.h"

#if defined(_WIN32)
#define KV_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define KV_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif
