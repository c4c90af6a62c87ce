// The hook through which the label search reads the options. The analysis
// declares it; whoever links the analysis defines it: the module answers
// its own options record, a test answers a record of its own.
#pragma once

#include "KvFatAnalyser.h"

namespace kv {

// The options in force now, or null when there are none (every check off).
// Asked anew for every directory entry tested, so it must be cheap.
const FatAnalyserOptions* CurrentAnalyserOptions() noexcept;

}  // namespace kv
