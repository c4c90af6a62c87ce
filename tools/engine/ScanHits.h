// The hits of a scan, gathered from chunks that finish out of order on
// several threads and taken in the order of their sectors. The same answer
// at kCollapsedRun or more consecutive sectors (a disk filled with one boot
// sector) is kept as one hit with a count of repeats; a shorter run, which
// real disks may hold (a UDF anchor seen from two sectors), stays one hit
// per sector. Up to `maxHits` hits are kept in full: the first ones of the
// range, whatever the order in which the threads finish, so two scans of
// one disk give the same answer. Past that cap the scan goes on, keeping
// only hits at sectors that no volume kept covers (another volume's start,
// not a copy inside one), up to `maxHits` more; the others are counted,
// and the scan stops only when that second allowance is spent too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "AnalyserHost.h"
#include "NeighbourSignature.h"

namespace fatprobe {

inline constexpr std::uint64_t kCollapsedRun = 8;

// A hit of the scan, and how many of the sectors right after it gave the
// same answer (everything alike but the start). Where the module knows no
// volume, the hit may be a neighbour's signature instead.
struct ScanHit : VolumeFacts {
  std::uint64_t repeats = 0;  // the same hit at start + 1 .. start + repeats
  std::optional<SignatureHit> signature;
  std::uint64_t LastSector() const noexcept { return start + repeats; }
};

// True when `next` is the hit at the sector after `run`'s last, alike in all
// else; `next` may itself carry repeats.
bool ContinuesRun(const ScanHit& run, const ScanHit& next) noexcept;

// Appends `facts`, found at a sector after the hits' last, to `hits`, or
// counts it as one more repeat of the last.
void AddHit(std::vector<ScanHit>& hits, VolumeFacts&& facts,
            std::optional<SignatureHit>&& signature = std::nullopt);

class ScanHitCollector {
 public:
  // A scan of `chunks` chunks, of which at most `window` (at least 1) may be
  // finished ahead of the first unfinished one: the threads wait rather
  // than pile up hits that cannot be taken yet.
  ScanHitCollector(std::uint64_t chunks, std::size_t window, std::size_t maxHits);

  // Waits until chunk `c` may be scanned; false once the scan is to stop.
  bool WaitForTurn(std::uint64_t c);
  // Chunk `c` is done (or given up) with `hits`, in order of their sectors.
  void Finish(std::uint64_t c, std::vector<ScanHit>&& hits) noexcept;
  // After every thread has ended: the hits kept, in order.
  std::vector<ScanHit> Take();

  // The sector of the first hit that was not kept once the cap was
  // reached; from there on only hits that no kept volume covers are kept.
  std::optional<std::uint64_t> CutAt() const;
  // The sector of the first such hit once the second allowance was spent
  // as well; the scan went no further.
  std::optional<std::uint64_t> StoppedAt() const;
  // The sectors whose hits were not kept (before StoppedAt).
  std::uint64_t Unlisted() const;
  // Memory ran out while hits were taken in: some were dropped.
  bool Dropped() const;

 private:
  struct Slot {
    bool done = false;
    std::vector<ScanHit> hits;
  };
  void Keep(std::vector<ScanHit>& hits);  // called under the lock
  // The hits a run is given back as: one per sector unless collapsed.
  static std::uint64_t RowsOf(const ScanHit& run) noexcept {
    return run.repeats + 1 < kCollapsedRun ? run.repeats + 1 : 1;
  }

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t chunks_;
  std::size_t maxHits_;
  std::vector<Slot> slots_;  // chunk c waits in slots_[c % window]
  std::uint64_t taken_ = 0;  // the chunks before this one are taken in
  std::vector<ScanHit> kept_;  // runs, however short
  std::uint64_t rows_ = 0;     // the hits they are given back as
  std::optional<std::uint64_t> cutAt_;
  std::optional<std::uint64_t> stoppedAt_;
  std::uint64_t unlisted_ = 0;
  std::uint64_t uncovered_ = 0;  // hits kept past the cap
  std::uint64_t coveredEnd_ = 0; // the end of the furthest volume kept, exclusive
  bool dropped_ = false;
};

}  // namespace fatprobe
