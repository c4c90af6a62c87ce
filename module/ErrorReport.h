// The Error module's log as the reporting path finds it.
#pragma once

#include "SiblingContracts.h"

namespace kv {

// The log to post to, or null: the Error module is loaded once per process,
// its IErrorBase kept once it answers, and the log asked anew at each call.
IErrorLog* FindErrorLog();

}  // namespace kv
