// Whether the clusters a QCOW2 (version 2 or 3) file maps lie inside it:
// libqcow reads a compressed cluster cut short by the end of the file past
// the end of its own buffer, so a file truncated in its data area is
// refused before libqcow reads it.
#pragma once

#include <string>

#include "Device.h"

namespace fatprobe {

// Why the QCOW2 file `file` cannot be read whole (an L2 table or a cluster
// its tables map reaches past the end of the file), or empty where every
// mapped cluster lies inside it, or where it is no QCOW2 file of version 2
// or 3 (libqcow then judges it alone).
std::string QcowClustersBeyondTheEnd(HostDevice& file);

}  // namespace fatprobe
