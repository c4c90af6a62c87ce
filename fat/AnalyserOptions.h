// The hook through which the label search reads the options. The analysis
// declares it; whoever links the analysis defines it: the module answers
// its own options record, a test answers a record of its own.
#pragma once

#include "KvFatAnalyser.h"

namespace kv {

// The options in force now, or null when there are none (every check off).
// The answer is the same record for as long as the module is loaded, so the
// label search asks once per block it scans and reads the record's flags
// anew for every directory entry tested.
const FatAnalyserOptions* CurrentAnalyserOptions() noexcept;

}  // namespace kv
