// The analyser of the volume expected at one sector of a device. Its
// constructor does all the work: it reads the start sector, probes for UDF,
// classifies the boot sector and, for FAT, finds the label. Afterwards it
// only answers; it keeps no device and no buffer. A volume that cannot be
// read or recognised gives type VT_UNKNOWN with every other result at its
// initial value. The object contract comes from the CMom wrappers.
#pragma once

#include <cstdint>
#include <span>

#include "IStorageDevice.h"
#include "IVolumeAnalyser.h"
#include "MomObject.h"

class CFatVolumeAnalyser : public IVolumeAnalyser {
 public:
  static constexpr const char* kClassName = "CFatVolumeAnalyser";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept;

  // Throws std::bad_alloc when a buffer cannot be allocated.
  CFatVolumeAnalyser(IStorageDevice* const& device, const std::uint64_t& startSector);
  CFatVolumeAnalyser(const CFatVolumeAnalyser&) = default;
  CFatVolumeAnalyser& operator=(const CFatVolumeAnalyser&) = delete;

  VolumeType GetVolumeType() override { return type; }
  std::uint64_t GetTotalSectors() override { return totalSectors; }
  const char* GetVolumeLabel() override { return label; }
  std::uint32_t GetSectorsPerCluster() override { return sectorsPerCluster; }
  std::uint64_t GetSerialNumber() override { return serialNumber; }
  bool Reserved1() override { return false; }
  bool Reserved2() override { return false; }
  std::uint64_t Reserved3() override { return 0; }
  std::uint64_t Reserved4() override { return 0; }
  bool Reserved5() override { return true; }
  std::uint32_t GetFirstDataSector() override { return firstDataSector; }
  void Reserved6(std::uint32_t) override {}
  std::uint32_t Reserved7(std::uint32_t) override { return 0; }

  virtual ~CFatVolumeAnalyser() = default;

 private:
  void Analyse(IStorageDevice* device, std::uint64_t start);

  VolumeType type;
  char label[33];
  std::uint64_t totalSectors;
  std::uint32_t sectorsPerCluster;
  std::uint32_t serialNumber;
  std::uint32_t firstDataSector;
};
