// The options hook of the analysis in the fat/ test programs: a record of
// their own in place of the module object's, all zero at start.
#pragma once

#include "AnalyserOptions.h"

namespace kv::test {

// The record that kv::CurrentAnalyserOptions answers in these programs.
FatAnalyserOptions& TestAnalyserOptions();

// Sets the date and time checks for one scope and puts them back to zero.
class ScopedOptions {
 public:
  ScopedOptions(std::uint8_t checkDates, std::uint8_t checkTimes) {
    TestAnalyserOptions().checkDates = checkDates;
    TestAnalyserOptions().checkTimes = checkTimes;
  }
  ~ScopedOptions() { TestAnalyserOptions() = FatAnalyserOptions{}; }
  ScopedOptions(const ScopedOptions&) = delete;
  ScopedOptions& operator=(const ScopedOptions&) = delete;
};

}  // namespace kv::test
