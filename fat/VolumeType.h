// Codes of the file system found at a sector. The public header scopes them
// (VolumeType::VT_FAT12) so that they never meet OLE's names; inside the
// implementation, which never includes OLE, they are also reachable bare.
#pragma once

#include "KvFatAnalyser.h"

inline constexpr VolumeType VT_FAT12 = VolumeType::VT_FAT12;
inline constexpr VolumeType VT_FAT16 = VolumeType::VT_FAT16;
inline constexpr VolumeType VT_FAT32 = VolumeType::VT_FAT32;
inline constexpr VolumeType VT_BITLOCKER = VolumeType::VT_BITLOCKER;
// Set only by the analyser's probe, never by classification.
inline constexpr VolumeType VT_UDF = VolumeType::VT_UDF;
inline constexpr VolumeType VT_UNKNOWN = VolumeType::VT_UNKNOWN;
