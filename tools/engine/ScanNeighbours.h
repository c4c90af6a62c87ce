// The neighbours a scan found by their signatures (NTFS, exFAT, ext2/3/4):
// their backups marked as copies, then each confirmed and named by
// libblkid where the build has it. A signature libblkid rejects is dropped
// with its copies: it was only a pattern of bytes, and a restore must not
// make a partition of it. Without libblkid every signature stays,
// unconfirmed, and takes no partition.
#pragma once

#include <string>
#include <vector>

#include "Device.h"
#include "DiskReport.h"
#include "Neighbours.h"

namespace fatprobe {

// Marks, among rows sorted by start, each signature hit that is a backup:
// an ext superblock of a later block group (a copy of the volume its
// fields place), an NTFS boot sector in the last sector of an NTFS volume
// found before it, and an exFAT boot sector at the backup boot region of
// an exFAT volume found before it (the same serial, in both cases).
void MarkSignatureCopies(std::vector<VolumeRow>& rows);

// Moves each NTFS or exFAT signature hit, not a copy, that is a backup
// whose volume lost its own boot record, to the volume's start, and marks
// it `bootSectorReadAt` the hit: the backup's fields place that start,
// no volume stands there, and the structure only the true start explains
// (the $MFT, the first FAT) lies as counted from there and not from the
// hit. A row at the start that found nothing (a partition, the whole
// disk) takes the hit's signature, and the hit's row goes. The boot
// record at the start is read first: only where it is damaged (no boot
// record there, or an exFAT boot region whose checksum fails) is the
// backup used. Where the same volume stands there whole, the hit is marked
// its backup, and a row at the start that found nothing takes the
// signature read there. Rows stay by start.
void PlaceSignatureBackups(HostDevice& device, std::vector<VolumeRow>& rows);

// Asks libblkid (`namer`, over `device`) about each signature hit that is
// not a copy and sets the report's `signaturesConfirmed`; a volume read
// from its backup is asked about over a view of `device` with the backup
// put back. Those it names get their `neighbour`; the others and their
// copies are dropped.
void ConfirmSignatures(DiskReport& report, NeighbourNamer& namer, HostDevice& device);

}  // namespace fatprobe
