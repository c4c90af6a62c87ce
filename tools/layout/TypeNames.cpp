/*
 * Each lookup is a linear search of a constant table, by type byte for MBR and by GUID text for
 * GPT, and the first match ends it. The results point at string literals, so callers need not free
 * or copy them.
 */
#include "TypeNames.h"

namespace fatprobe {

namespace {

struct MbrName {
  std::uint8_t type;
  const char* name;
};

// Row order matters only if a type byte appears twice: the later row would never be reached.
constexpr MbrName kMbrNames[] = {
    {0x01, "FAT12"},
    {0x04, "FAT16 <32M"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "HPFS/NTFS/exFAT"},
    {0x0b, "W95 FAT32"},
    {0x0c, "W95 FAT32 (LBA)"},
    {0x0e, "W95 FAT16 (LBA)"},
    {0x0f, "W95 Extended (LBA)"},
    {0x82, "Linux swap"},
    {0x83, "Linux"},
    {0x85, "Linux extended"},
    {0x8e, "Linux LVM"},
    {0xa5, "FreeBSD"},
    {0xa6, "OpenBSD"},
    {0xaf, "HFS / HFS+"},
    {0xee, "GPT protective"},
    {0xef, "EFI (FAT-12/16/32)"},
    {0xfd, "Linux raid autodetect"},
};

struct GptName {
  const char* guid;
  const char* name;
};

// Keys must be upper-case with hyphens and no braces, since they are compared as plain text.
constexpr GptName kGptNames[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS/HFS+"},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
};

}  // namespace

const char* MbrTypeName(std::uint8_t type) noexcept {
  for (const MbrName& n : kMbrNames)
    if (n.type == type) return n.name;
  return "";
}

// The comparison is exact, so the EFI System GUID written in lower case gets the empty name, not
// "EFI System".
const char* GptTypeName(const std::string& guid) noexcept {
  for (const GptName& n : kGptNames)
    if (guid == n.guid) return n.name;
  return "";
}

}  // namespace fatprobe
