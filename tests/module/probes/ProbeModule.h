// Small libraries that the loader tests load by name, each a different way
// for a module library to behave (or misbehave) behind its GetModule.
#pragma once

#include <cstdint>

#include "IModule.h"

// The module object of CountingProbe.dll: counts the calls of its GetModule.
struct ICountingProbe : IModule {
  virtual std::uint32_t GetEntryCalls() = 0;
};
