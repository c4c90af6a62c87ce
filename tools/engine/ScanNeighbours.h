// The neighbours a scan found by their signatures (NTFS, exFAT, ext2/3/4):
// their backups marked as copies, then each confirmed and named by
// libblkid where the build has it. A signature libblkid rejects is dropped
// with its copies: it was only a pattern of bytes, and a restore must not
// make a partition of it. Without libblkid every signature stays,
// unconfirmed, and takes no partition.
#pragma once

#include <string>
#include <vector>

#include "DiskReport.h"

namespace fatprobe {

// Marks, among rows sorted by start, each signature hit that is a backup:
// an ext superblock of a later block group (a copy of the volume its
// fields place), an NTFS boot sector in the last sector of an NTFS volume
// found before it, and an exFAT boot sector at the backup boot region of
// an exFAT volume found before it (the same serial, in both cases).
void MarkSignatureCopies(std::vector<VolumeRow>& rows);

// Asks libblkid about each signature hit that is not a copy, over the
// file at `path` (a raw image or block device), and sets the report's
// `signaturesConfirmed`. Those it names get their `neighbour`; the others
// and their copies are dropped.
void ConfirmSignatures(DiskReport& report, const std::string& path);

}  // namespace fatprobe
