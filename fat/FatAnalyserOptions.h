// The module's options record as a host sets it (declared in the public
// header): byte 0 checkDates, byte 1 checkTimes, bytes 2 to 7 kept.
#pragma once

#include "KvFatAnalyser.h"
