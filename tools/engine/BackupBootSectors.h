// A FAT32 volume keeps a backup of its boot sector a few sectors after its
// start (its own field says how many; 6 by default). These steps read the
// rows a run found in the light of that copy: a scan hit that is a backup
// whose volume has lost its boot sector is moved to the volume's true
// start, and a backup that differs from the boot sector it copies is a
// warning.
#pragma once

#include <string>

#include "AnalyserHost.h"
#include "Device.h"
#include "DiskReport.h"

namespace fatprobe {

// The device as it would read with the `length` bytes at byte `primary`
// put back from byte `backup`: a volume whose boot sector is damaged is
// read there as if it were repaired, and nothing is written.
class BackupRestoredView : public HostDevice {
 public:
  BackupRestoredView(HostDevice& base, std::uint64_t primary, std::uint64_t backup,
                     std::uint64_t length);
  const char* GetClassName() override { return "BackupRestoredView"; }
  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override;

 private:
  HostDevice& base_;
  std::uint64_t primary_, backup_, length_;
};

// The warning on a volume read from its backup: "the boot sector of the
// FAT32 volume at sector START is damaged; its backup at sector READAT is
// intact and the volume is read from it". `record` names what was damaged,
// "boot sector of the FAT32" or "boot region of the exFAT".
std::string ReadFromBackupWarning(const std::string& record, std::uint64_t start,
                                  std::uint64_t readAt);

// Moves each FAT32 scan hit that is a backup boot sector, with no volume
// found where its own fields place the volume's start, to that start; it
// is marked `bootSectorReadAt` the hit. The facts are the module's answer
// at the true start on a view of the device with the backup put back, so
// that the label and data sectors count from the right place. A row at the
// true start that found nothing (a partition, the whole disk) takes the
// volume's facts, and the hit's row goes. `report.rows` stay by start.
void PlaceBackupBootSectors(HostDevice& device, AnalyserHost& host, DiskReport& report);

// Compares the boot sector of each FAT32 volume found with its backup, where
// the backup holds a boot sector: a difference is a warning. (A scan hit
// at a backup whose identity differs stays a volume of its own.)
void CompareBackupBootSectors(HostDevice& device, DiskReport& report);

}  // namespace fatprobe
