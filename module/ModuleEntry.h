// The one export of every module library: GetModule(handle) hands out the
// module object. C linkage and an undecorated name, so that any host finds
// it; its type and name are in the public header.
#pragma once

#include "IModule.h"

#if defined(_WIN32)
#define KV_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define KV_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif
