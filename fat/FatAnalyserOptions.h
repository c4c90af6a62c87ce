// The module's options record as a host sets it.
#pragma once

#include <cstdint>

// The module's options, 8 bytes; all zero when the module object is created.
struct FatAnalyserOptions {
  std::uint8_t checkDates;  // non-zero: directory entry dates are checked
  std::uint8_t checkTimes;  // non-zero: directory entry times are checked
  std::uint8_t unused[6];   // stored and handed back unchanged
};
static_assert(sizeof(FatAnalyserOptions) == 8);
