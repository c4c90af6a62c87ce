#include "ScanHits.h"

#include <algorithm>
#include <utility>

namespace fatprobe {

bool ContinuesRun(const ScanHit& run, const ScanHit& next) noexcept {
  // Tested first because adding 1 to UINT64_MAX would wrap to 0 and match a hit at sector 0.
  if (run.LastSector() == UINT64_MAX || next.start != run.LastSector() + 1) return false;
  const VolumeFacts& a = run;
  VolumeFacts b = next;
  // With the starts made equal, the comparison covers everything but position.
  b.start = a.start;
  return a == b && run.signature == next.signature;
}

void AddHit(std::vector<ScanHit>& hits, VolumeFacts&& facts,
            std::optional<SignatureHit>&& signature) {
  ScanHit hit;
  static_cast<VolumeFacts&>(hit) = std::move(facts);
  hit.signature = std::move(signature);
  if (!hits.empty() && ContinuesRun(hits.back(), hit)) {
    ++hits.back().repeats;
    return;
  }
  hits.push_back(std::move(hit));
}

namespace {

// The sector past the last one the volume of a run of hits covers: its
// size from its own fields (one sector where it gives none) after the
// run's last start, in device sectors.
std::uint64_t CoverEnd(const ScanHit& run) noexcept {
  std::uint64_t bytes = 0;
  if (run.signature) bytes = run.signature->sizeBytes;
  else if (run.bytesPerSector != 0 && run.totalSectors <= UINT64_MAX / run.bytesPerSector)
    bytes = run.totalSectors * run.bytesPerSector;
  const std::uint64_t sectors =
      run.deviceSectorSize != 0 ? std::max<std::uint64_t>(bytes / run.deviceSectorSize, 1) : 1;
  const std::uint64_t last = run.LastSector();
  return sectors > UINT64_MAX - last ? UINT64_MAX : last + sectors;
}

}  // namespace

ScanHitCollector::ScanHitCollector(std::uint64_t chunks, std::size_t window,
                                   std::size_t maxHits)
    : chunks_(chunks), maxHits_(std::max<std::size_t>(maxHits, 1)),
      slots_(std::max<std::size_t>(window, 1)) {}

bool ScanHitCollector::WaitForTurn(std::uint64_t c) {
  std::unique_lock<std::mutex> lock(mutex_);
  turn_.wait(lock, [&] { return stoppedAt_.has_value() || c - taken_ < slots_.size(); });
  return !stoppedAt_;
}

void ScanHitCollector::Keep(std::vector<ScanHit>& hits) {
  for (ScanHit& hit : hits) {
    if (stoppedAt_) return;
    if (!kept_.empty() && ContinuesRun(kept_.back(), hit)) {
      rows_ -= RowsOf(kept_.back());
      kept_.back().repeats += 1 + hit.repeats;
      rows_ += RowsOf(kept_.back());
      coveredEnd_ = std::max(coveredEnd_, CoverEnd(kept_.back()));
      continue;
    }
    if (!cutAt_ && rows_ + RowsOf(hit) <= maxHits_) {
      rows_ += RowsOf(hit);
    } else {
      // The last hit kept has ended (this one differs), so what is kept
      // does not depend on where the threads were when the cap was reached.
      if (!cutAt_) cutAt_ = hit.start;
      if (hit.start < coveredEnd_) {
        unlisted_ += 1 + hit.repeats;  // inside a volume kept: a copy, or a part of it
        continue;
      }
      if (uncovered_ + RowsOf(hit) > maxHits_) {
        stoppedAt_ = hit.start;
        return;
      }
      uncovered_ += RowsOf(hit);
      rows_ += RowsOf(hit);
    }
    coveredEnd_ = std::max(coveredEnd_, CoverEnd(hit));
    kept_.push_back(std::move(hit));
  }
}

void ScanHitCollector::Finish(std::uint64_t c, std::vector<ScanHit>&& hits) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Chunks inside the window have different remainders, so no two share a slot.
    Slot& slot = slots_[c % slots_.size()];
    slot.done = true;
    slot.hits = std::move(hits);
    while (taken_ < chunks_) {
      Slot& next = slots_[taken_ % slots_.size()];
      if (!next.done) break;
      try {
        Keep(next.hits);
      } catch (const std::bad_alloc&) {
        // Finish is noexcept, so the loss is recorded and taken_ still advances; otherwise waiting
        // threads would hang.
        dropped_ = true;
      }
      next.done = false;
      std::vector<ScanHit>().swap(next.hits);
      ++taken_;
    }
  }
  turn_.notify_all();
}

std::vector<ScanHit> ScanHitCollector::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Chunks a failing thread never finished leave gaps: what lies beyond
  // them is taken in as well, in order.
  for (std::size_t k = 0; k < slots_.size(); ++k) {
    Slot& slot = slots_[(taken_ + k) % slots_.size()];
    if (!slot.done) continue;
    Keep(slot.hits);
    slot = {};
  }
  std::vector<ScanHit> hits;
  hits.reserve(static_cast<std::size_t>(rows_));
  for (ScanHit& run : kept_) {
    if (RowsOf(run) == 1) {
      hits.push_back(std::move(run));
      continue;
    }
    const std::uint64_t repeats = run.repeats;
    run.repeats = 0;
    // A run at sector 100 with 2 repeats becomes hits at 100, 101 and 102.
    for (std::uint64_t k = 0; k <= repeats; ++k) {
      hits.push_back(run);
      hits.back().start = run.start + k;
    }
  }
  kept_.clear();
  return hits;
}

std::optional<std::uint64_t> ScanHitCollector::CutAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cutAt_;
}

std::optional<std::uint64_t> ScanHitCollector::StoppedAt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stoppedAt_;
}

std::uint64_t ScanHitCollector::Unlisted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unlisted_;
}

bool ScanHitCollector::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace fatprobe
