// The host's device through which the analysis reads a disk; the interface
// is declared in the public header. The analysis never calls the object
// contract's operations on it, never takes or drops a reference, and uses
// it only while an analyser is being constructed.
#pragma once

#include "MomObject.h"
