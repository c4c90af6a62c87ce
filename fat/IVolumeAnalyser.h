// What the host learns about the volume at one sector; the interface is
// declared in the public header.
#pragma once

#include "MomObject.h"
#include "VolumeType.h"
