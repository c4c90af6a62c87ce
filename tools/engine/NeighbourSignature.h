// The cheap signatures of the file systems most often found beside FAT
// volumes, looked for by the scan in the bytes it has already read: an
// NTFS or exFAT boot sector, and an ext2/3/4 superblock 1024 bytes into
// its volume. A signature is only a candidate: where the build has
// libblkid it confirms and names it; elsewhere it is shown unconfirmed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fatprobe {

enum class SignatureKind : std::uint8_t { kNtfs, kExfat, kExt };

struct SignatureHit {
  SignatureKind kind = SignatureKind::kNtfs;
  // The type guessed from the signature ("ntfs", "exfat", "ext2", "ext3",
  // "ext4"), as libblkid would name it.
  std::string guess;
  // The file system's size from its own fields, in bytes (0: not given):
  // for NTFS its sectors and the backup boot sector after them.
  std::uint64_t sizeBytes = 0;
  // NTFS and exFAT: the volume serial, which a backup boot sector shares.
  std::uint64_t serial = 0;
  // Bytes from the volume's start to where a backup of this boot sector
  // lies: NTFS its last sector, exFAT its backup boot region.
  std::uint64_t backupBytes = 0;
  // An ext backup superblock: the device sectors from its volume's start
  // to the sector it was found at (0: the volume's own superblock).
  std::uint64_t backupDistance = 0;
  // NTFS and exFAT: the bytes of the boot record that the backup restores
  // (NTFS its boot sector, exFAT its 12-sector boot region), and the bytes
  // from the volume's start to a structure that only the true start
  // explains (NTFS its $MFT, exFAT its first FAT): a boot sector and its
  // backup are twins, and this tells which one a hit is.
  std::uint64_t bootRecordBytes = 0;
  std::uint64_t anchorBytes = 0;

  bool operator==(const SignatureHit&) const = default;
};

// "NTFS", "exFAT" or "ext": the kind as a warning or a comment names it.
inline const char* SignatureKindName(SignatureKind kind) noexcept {
  switch (kind) {
    case SignatureKind::kNtfs: return "NTFS";
    case SignatureKind::kExfat: return "exFAT";
    default: return "ext";
  }
}

// What an NTFS or exFAT volume's backup restores, as a warning names it
// with ReadFromBackupWarning: "boot sector of the NTFS", "boot region of
// the exFAT".
inline std::string BootRecordName(SignatureKind kind) {
  return std::string(kind == SignatureKind::kExfat ? "boot region" : "boot sector") + " of the " +
         SignatureKindName(kind);
}

// The signature of a volume starting at sector `s`, or of a backup of one
// found there. `window` holds the sectors [windowFirst, windowFirst +
// windowSectors), s among them; bytes beyond the window are not looked at.
std::optional<SignatureHit> FindSignature(const std::uint8_t* window, std::uint64_t windowFirst,
                                          std::uint64_t windowSectors, std::uint32_t sectorSize,
                                          std::uint64_t s);

// Whether an exFAT boot region of `sectorBytes`-byte sectors (its first 12
// sectors, at `region`) holds the checksum its twelfth sector repeats over
// the eleven before it.
bool ExfatBootChecksumHolds(const std::uint8_t* region, std::uint32_t sectorBytes);

// "NTFS, exFAT, ext2/3/4": what FindSignature looks for.
inline constexpr const char* kSignatureKinds = "NTFS, exFAT and ext2/3/4";

}  // namespace fatprobe
