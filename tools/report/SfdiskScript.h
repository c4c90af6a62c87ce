// A checked restore plan written out as an sfdisk script: comments that
// say what was found and why, the steps in the order they run (make a raw
// copy of the disk, the dd commands that put damaged boot sectors back,
// sfdisk), then the label and the partitions. Every step names the copy,
// never the disk given. A plan its check refused is written as comments
// only, with the reasons first.
#pragma once

#include <string>
#include <vector>

#include "RestorePlan.h"

namespace fatprobe {

// The disk a plan is for, as the user named it, and what it is read
// through: the steps make a raw copy of it by the tool for its kind.
struct RestoreSource {
  std::string image;                  // the path given, or the device's name
  std::string format;                 // "EWF", "QCOW", "VMDK", "VHD", "VHDX", "split raw"; empty: raw
  std::vector<std::string> segments;  // a split raw image's segments, in order
};

// The raw copy the steps write to: the last component of the name given,
// with ".copy" for a raw image or device, or ".raw" for a container.
std::string RestoreCopyName(const RestoreSource& source);

// The word a partition line starts with: `imageName`'s last component in
// characters sfdisk reads as a name, then 'p' when it ends in a digit, so
// that sfdisk takes only `number` as the partition's number.
std::string PartitionDeviceName(const std::string& imageName, int number);

// The sfdisk script of `plan` for `source`; the one-argument form is for a
// raw image named `imageName`.
std::string SfdiskScript(const RestorePlan& plan, const RestoreSource& source);
std::string SfdiskScript(const RestorePlan& plan, const std::string& imageName);

}  // namespace fatprobe
