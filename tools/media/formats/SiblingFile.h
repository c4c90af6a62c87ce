// The other files of a container (the extents a VMDK descriptor names, the
// later segments of an EWF set) are opened by the container's library by
// name, with a blocking open: a FIFO among them would stop fatprobe until
// something wrote to it, and a device would be read as part of the image.
// They are checked here before the library opens them.
#pragma once

#include <string>

namespace fatprobe {

// Why the file at `path` cannot be one of a container's files ("'disk.E02'
// is a FIFO or pipe, not a regular file"), or empty when it is a regular
// file or does not exist (the library then says what is missing).
// Symbolic links are followed, as the library follows them.
std::string SiblingFileProblem(const std::string& path);

}  // namespace fatprobe
