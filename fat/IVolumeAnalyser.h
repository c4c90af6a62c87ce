// What the host learns about the volume at one sector. The order of the
// operations and the widths of their results are a contract with the host.
#pragma once

#include <cstdint>

#include "MomObject.h"
#include "VolumeType.h"

struct IVolumeAnalyser : IObject {
  virtual VolumeType GetVolumeType() = 0;
  virtual std::uint64_t GetTotalSectors() = 0;
  virtual const char* GetVolumeLabel() = 0;
  virtual std::uint32_t GetSectorsPerCluster() = 0;
  virtual std::uint64_t GetSerialNumber() = 0;
  virtual bool Reserved1() = 0;
  virtual bool Reserved2() = 0;
  virtual std::uint64_t Reserved3() = 0;
  virtual std::uint64_t Reserved4() = 0;
  virtual bool Reserved5() = 0;
  // Counted from the volume's first sector, not from the start of the device.
  virtual std::uint32_t GetFirstDataSector() = 0;
  virtual void Reserved6(std::uint32_t value) = 0;
  virtual std::uint32_t Reserved7(std::uint32_t value) = 0;
};
