// Classification of one boot sector: FAT12, FAT16, FAT32, BitLocker or not
// recognised, and the per-type layout check. A view over a buffer of at
// least kBootSectorSize bytes that the caller owns, decoded once when the
// view is made; nothing here reads a device, allocates or throws.
#pragma once

#include <cstdint>

#include "BiosParameterBlock.h"
#include "VolumeType.h"

class CFatBootSector {
 public:
  explicit CFatBootSector(const std::uint8_t* sector) noexcept
      : data(sector), type(VT_UNKNOWN), bpb(ReadBpb(sector)) {}

  // Sets `type` to VT_FAT12, VT_FAT16, VT_FAT32, VT_BITLOCKER or VT_UNKNOWN.
  void Classify() noexcept;
  // The layout check for `t`; call it with the type Classify set.
  bool IsPlausible(VolumeType t) const noexcept;
  bool IsFat12() const noexcept;
  bool IsFat16() const noexcept;
  bool IsFat32() const noexcept;

  const std::uint8_t* data;
  VolumeType type;
  // The fields of `data`, as they were when the view was made.
  Bpb bpb;

 private:
  bool PassesCommonTests() const noexcept;
};
