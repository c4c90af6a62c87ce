// The engine's one entry point: one disk in, one report out. ProbeImage
// opens the disk (or takes one already open), chooses its sector size,
// reads its partition table, asks the analyser module about each partition
// start (or the sector named, or every sector with a scan), marks the
// copies a scan finds, decodes the labels, names through libblkid what the
// module does not know, warns of structures that contradict each other,
// and returns all of it as a DiskReport, warnings included. It prints
// nothing: the forms in report/ print the report.
//
//   ProbeRequest request;
//   request.path = "disk.img";
//   request.scan = true;
//   const DiskReport report = ProbeImage(request);
//   if (report.Failed()) ... report.error ...
//
// A program that holds the disk in memory hands it over open instead:
//
//   SparseDevice disk(sectors, 512);          // or any HostDevice
//   request.device = &disk;                   // read, never owned
//   request.deviceName = "fuzz input";
//
// The device is read only through HostDevice (never past its size), and is
// treated as a raw image file: without `sectorSize`, its sector size is
// chosen from its content and set on it. It must outlive the call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Codepage.h"
#include "DiskReport.h"
#include "Device.h"
#include "digest/Digest.h"
#include "formats/DiskImage.h"

namespace fatprobe {

// How far a scan (or the reading of what it does not read, for digests)
// has come, in units of `sectorSize` bytes.
struct ScanProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint32_t sectorSize = 0;
  const char* activity = "scanning";  // or "hashing"
};

struct ProbeRequest {
  // What to read: the image file or block device at `path` (UTF-8; "-" is
  // standard input), else the open `device`, else the built-in demo disk.
  std::optional<std::string> path;
  HostDevice* device = nullptr;
  std::string deviceName;  // the open device's name in the report

  std::optional<std::uint64_t> start;  // only the volume that starts there
  // How a failure names `start`: the option's name, or a host's own word
  // for it ("sector" for Python's analyse).
  std::string startName = "--start";
  bool scan = false;                   // every sector of [scanFirst, scanLast]
  std::uint64_t scanFirst = 0;
  std::uint64_t scanLast = UINT64_MAX;  // cut to the device's last sector
  bool scanLastGiven = false;           // the range named its last sector: warn when cut
  unsigned threads = 0;                 // for the scan; 0: as the device prefers
  // Sectors of this many bytes (a power of two from 512 to 65536) instead
  // of the device's own or the one chosen from the content; 0: those.
  std::uint32_t sectorSize = 0;
  // How `path` is read: by its content (a container, split raw or raw), or
  // as a raw disk whatever it holds (--format raw).
  FormatChoice format = FormatChoice::kByContent;
  bool checkDates = false;  // the module's label checks
  bool checkTimes = false;
  bool showCopies = false;  // kept in the report for its forms (--all)
  bool showLayout = false;  // kept in the report for its forms (--layout)
  bool details = false;     // read each FAT volume's fields (--details)
  unsigned codepage = kDefaultCodepage;  // of FAT labels
  // Digests of the media's bytes (the disk as its container presents it),
  // computed in the scan's own reads when there is a scan; with
  // `hashVolumes`, of each volume's bytes as well.
  std::vector<DigestKind> hashes;
  bool hashVolumes = false;

  // The folder (UTF-8, full path) the analyser module is loaded from, by
  // its full path; empty: fatprobe's own, as fatprobe loads it.
  std::string moduleFolder;

  // Called from the scanning threads now and then; may be empty.
  std::function<void(const ScanProgress&)> progress;
  // Called with each notice as it arises, before the scan (the notices are
  // in the report as well); may be empty.
  std::function<void(const std::string&)> notice;
};

// Never throws: a disk that cannot be analysed gives a report whose
// `error` says why (out of memory included).
DiskReport ProbeImage(const ProbeRequest& request);

}  // namespace fatprobe
