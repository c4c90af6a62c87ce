// Sizes as people read them, for warnings and for every form of a report.
#pragma once

#include <cstdint>
#include <string>

namespace fatprobe {

// "512 B", "1.5 KiB", "2.0 MiB", ...: binary units, one decimal, the
// larger unit once the value rounds to 1024 of the smaller.
std::string HumanSize(std::uint64_t bytes);

}  // namespace fatprobe
