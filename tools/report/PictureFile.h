// Writing a picture (or any whole document) to a file the user names:
// whole or not at all, through a temporary file in the same folder that is
// then renamed over the name, so that a reader never sees half of it and a
// failure leaves what was there before.
#pragma once

#include <string>

// The files of the image, as the report of its run names them.
#include "DiskReport.h"

namespace fatprobe {

// Writes `text` to `path`, "-" being standard output. Refused, with
// `error` saying why: a path that is, or would become, a file of the image
// being read (`image`: by identity, by name, or by the pattern of its
// segments), and one that exists and is not a regular file (a device, a
// FIFO, a folder), which a rename would replace.
bool WriteWholeFile(const std::string& path, const std::string& text, const ImageFiles& image,
                    std::string& error);

}  // namespace fatprobe
