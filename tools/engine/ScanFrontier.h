// The chunks of a scan are handed out in order but finish out of order, on
// several threads. The frontier is the end of the run of finished chunks
// from the first; what lies behind it no thread reads again, so a scan may
// drop it from the page cache. Finish() hands that on in batches of at
// least `batch` chunks, so that one thread now and then drops a large range
// instead of every thread dropping every chunk: dropping takes a lock of
// the page cache that the reading threads need as well.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace fatprobe {

struct ChunkSpan {
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // exclusive; first == end: nothing
};

class ScanFrontier {
 public:
  ScanFrontier(std::uint64_t chunks, std::uint64_t batch) noexcept
      : chunks_(chunks), batch_(batch == 0 ? 1 : batch) {}

  // Marks chunk `c` finished; returns the chunks now behind the frontier and
  // not yet handed on, once they make a batch or the last chunk is done.
  ChunkSpan Finish(std::uint64_t c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (c != frontier_) {
      // At most one chunk per thread waits here for those before it.
      ahead_.insert(c);
      return {};
    }
    ++frontier_;
    for (auto it = ahead_.begin(); it != ahead_.end() && *it == frontier_; it = ahead_.erase(it))
      ++frontier_;
    if (frontier_ - handedOn_ < batch_ && frontier_ != chunks_) return {};
    const ChunkSpan span{handedOn_, frontier_};
    handedOn_ = frontier_;
    return span;
  }

 private:
  std::mutex mutex_;
  std::set<std::uint64_t> ahead_;  // finished, beyond the frontier
  std::uint64_t chunks_;
  std::uint64_t batch_;
  std::uint64_t frontier_ = 0;
  std::uint64_t handedOn_ = 0;
};

}  // namespace fatprobe
