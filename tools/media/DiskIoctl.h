// What a raw disk or volume on Windows says about itself through the
// device controls of the disk and storage drivers. The control codes and
// the layouts of their answers are written out here, from the platform's
// documentation, so that fatprobe builds with any set of headers.
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include <cstdint>
#include <optional>

namespace fatprobe {

struct RawDeviceFacts {
  // The size in bytes of exactly what the handle opens: the whole disk for
  // \\.\PhysicalDriveN, one volume for \\.\C:.
  std::optional<std::uint64_t> lengthBytes;
  std::uint32_t lengthError = 0;  // why the length was not answered
  // The geometry: the size of the whole disk (also for a volume handle,
  // where it is the wrong size) and the bytes per sector.
  std::optional<std::uint64_t> diskBytes;
  std::optional<std::uint32_t> geometrySectorBytes;
  // The storage driver's alignment descriptor: logical and physical sector
  // sizes (a 512e disk has 512 and 4096).
  std::optional<std::uint32_t> logicalSectorBytes;
  std::optional<std::uint32_t> physicalSectorBytes;
};

// Asks the three device controls; each part stays empty when the device
// does not answer it.
RawDeviceFacts AskRawDevice(HANDLE handle);

}  // namespace fatprobe

#endif
