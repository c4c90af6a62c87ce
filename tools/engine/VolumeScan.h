// The hunt for volumes at every sector of a range, for disks whose table
// is lost or wrong. The range is read in large chunks, in parallel on all
// cores; a sector is handed to the analyser only when its bytes leave a
// chance that the analyser recognises a volume there, and then over a view
// of the chunk already in memory. The holes of a sparse file are skipped
// unread, but for the sectors before data whose UDF anchor lies in it. What the scan finds is exactly what
// asking the analyser at every sector of the range would find.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AnalyserHost.h"
#include "Device.h"
#include "ScanHits.h"

namespace fatprobe {

// Enough for any disk that holds volumes rather than one sector's bytes
// written all over it, and little memory (a few hundred bytes a hit).
inline constexpr std::size_t kMaxScanHits = 1u << 16;
// No scan reads with more threads than this: each holds a chunk in memory.
inline constexpr unsigned kMaxScanThreads = 32;
// Nor with more than this where the device serialises its reads (a
// container library): past it threads wait for the lock, each holding its
// chunk (a compressed qcow2 scans fastest with two to four).
inline constexpr unsigned kMaxSerialisedScanThreads = 4;

struct ScanSettings {
  std::uint64_t first = 0;
  std::uint64_t last = UINT64_MAX;       // inclusive; cut to the device's last sector
  unsigned threads = 0;                  // 0: as the device prefers, else one per core
  std::uint64_t chunkBytes = 4u << 20;   // bytes read per chunk (rounded to sectors)
  // Hits kept in full (a run of identical hits counts once); beyond them,
  // as many again of those that no kept volume covers, and the scan stops
  // at the first hit beyond those, with a warning.
  std::size_t maxHits = kMaxScanHits;
  // Called now and then from the scanning threads with the sectors done so
  // far and the total; may be empty.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Called with each chunk's sectors [first, end) in order, one call at a
  // time, with their bytes as read, or with null where they were not read
  // whole (a read failed, or the scan stopped first). Sectors between
  // chunks are holes: they read as zeros. May be empty.
  std::function<void(std::uint64_t first, std::uint64_t end, const std::uint8_t* bytes)> inOrder;
};

struct ScanOutcome {
  // Sorted by start sector; a run of kCollapsedRun or more identical hits
  // at consecutive sectors is one hit with its repeats.
  std::vector<ScanHit> found;
  std::uint64_t sectorsScanned = 0;  // the whole range, holes included
  std::uint64_t sectorsRead = 0;     // of those, the sectors read and tried
  std::uint64_t candidates = 0;     // sectors handed to the analyser
  unsigned threads = 0;             // the threads that read, 0 for a scan that read nothing
  // Past `maxHits` hits: the first hit not kept, from where only hits that
  // no kept volume covers are kept; where the scan stopped once as many
  // more were kept; and the sectors whose hits were not kept.
  std::optional<std::uint64_t> capReachedAt;
  std::optional<std::uint64_t> stoppedAt;
  std::uint64_t hitsNotListed = 0;
  std::vector<std::string> warnings;
};

// The threads a scan of `chunks` chunks reads with: `requested` (0: as
// the device prefers, else one per core of `cores`), at most
// kMaxSerialisedScanThreads where the device serialises its reads, at most
// kMaxScanThreads, at most one per chunk, at least one.
unsigned ScanThreadCount(unsigned requested, const HostDevice& device, std::uint64_t chunks,
                         unsigned cores) noexcept;

ScanOutcome ScanForVolumes(HostDevice& device, AnalyserHost& host, const ScanSettings& settings);

// The sectors the analyser looks at beyond the one it is asked about when
// it probes for UDF: the anchor lies this many sectors further on.
inline constexpr std::uint64_t kUdfAnchorDistance = 256;

// Whether the analyser may recognise a volume at sector `s`. `window` holds
// the device's sectors [windowFirst, windowFirst + windowSectors); sector s
// lies in it. `deviceSectors` is the number of whole sectors on the device.
// False only when the analyser is certain to answer VT_UNKNOWN.
bool MayHoldVolume(const std::uint8_t* window, std::uint64_t windowFirst,
                   std::uint64_t windowSectors, std::uint32_t sectorSize,
                   std::uint64_t deviceSectors, std::uint64_t s) noexcept;

}  // namespace fatprobe
