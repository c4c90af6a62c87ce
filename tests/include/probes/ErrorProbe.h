// An Error module that breaks its contract on purpose, built as Error.dll in
// a folder of its own. Environment KV_ERROR_PROBE_MODE chooses how:
//   refuse-first  the first query for "IErrorBase" answers null, later ones
//                 answer normally;
//   null-log      GetErrorLog always answers null.
//   misaligned    AllocateRecord answers room one byte past an aligned
//                 address.
// The test reads what was asked of it through IErrorProbeCounters.
#pragma once

#include <cstdint>

#include "MomObject.h"

struct IErrorProbeCounters : IObject {
  virtual std::uint32_t GetBaseQueries() = 0;
  virtual std::uint32_t GetLogRequests() = 0;
  virtual std::uint32_t GetAllocations() = 0;
  virtual std::uint32_t GetAdditions() = 0;
};
