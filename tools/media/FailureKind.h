// Why a disk could not be analysed, for hosts that tell failures apart by
// kind rather than by the words of the message (the Python package).
#pragma once

namespace fatprobe {

enum class FailureKind {
  kUnreadable,  // it exists but cannot be opened or read
  kNotFound,    // nothing is there
  kNotADisk,    // a directory, a FIFO, an empty file: no disk at all
  kContainer,   // a container this build does not read, or cannot open
  kRequest,     // the request cannot apply: a sector size, a start, a code page
};

}  // namespace fatprobe
