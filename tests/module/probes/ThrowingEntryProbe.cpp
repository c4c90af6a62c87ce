// A module library whose entry throws instead of answering.
#include <stdexcept>

#include "ModuleEntry.h"

KV_MODULE_EXPORT IModule* GetModule(LibraryHandle) {
  throw std::runtime_error("module entry failed");
}
