/*
 * Both functions share one record, so CurrentAnalyserOptions sees what a test sets.
 */
#include "TestOptions.h"

namespace kv::test {

FatAnalyserOptions& TestAnalyserOptions() {
  // Built on first call, so usable even during static initialisation.
  static FatAnalyserOptions options{};
  return options;
}

}  // namespace kv::test

namespace kv {

const FatAnalyserOptions* CurrentAnalyserOptions() noexcept { return &test::TestAnalyserOptions(); }

}  // namespace kv
