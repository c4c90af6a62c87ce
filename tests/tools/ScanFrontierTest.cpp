// What a scan drops from the page cache: only chunks that every thread is
// done with, each exactly once, in batches, and all of them by the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "AnalyserHost.h"
#include "Device.h"
#include "ScanFrontier.h"
#include "VolumeScan.h"

namespace fatprobe {
namespace {

// One order of finishing chunks and the spans it must produce. Spans are half-open, {first, end},
// and calls that hand on nothing have no entry.
struct FrontierCase {
  const char* name;
  std::uint64_t chunks, batch;
  std::vector<std::uint64_t> finishOrder;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // handed on, in order
};

// In the late-chunk case, chunks 1 and 2 finish but hand on nothing while 0 is open; finishing 0
// releases {0, 3}, then 3 releases {3, 4}. With five chunks in batches of 2, the last chunk goes
// alone as {4, 5}, because the end of the scan releases a batch that is not full.
const FrontierCase kFrontierCases[] = {
    {"in_order_one_at_a_time", 3, 1, {0, 1, 2}, {{0, 1}, {1, 2}, {2, 3}}},
    {"in_order_in_batches_and_the_rest_at_the_end", 5, 2, {0, 1, 2, 3, 4}, {{0, 2}, {2, 4}, {4, 5}}},
    {"a_chunk_that_finishes_late_holds_the_frontier", 4, 1, {1, 2, 0, 3}, {{0, 3}, {3, 4}}},
    {"the_last_chunk_first", 4, 8, {3, 2, 1, 0}, {{0, 4}}},
    {"a_batch_larger_than_the_scan", 3, 100, {0, 1, 2}, {{0, 3}}},
    {"a_batch_of_zero_is_one", 2, 0, {1, 0}, {{0, 2}}},
};

class FrontierCases : public ::testing::TestWithParam<FrontierCase> {};

TEST_P(FrontierCases, HandsOnEachFinishedChunkOnceBehindTheFrontier) {
  const FrontierCase& c = GetParam();
  ScanFrontier frontier(c.chunks, c.batch);
  std::vector<bool> finished(c.chunks);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (std::uint64_t chunk : c.finishOrder) {
    finished[chunk] = true;
    const ChunkSpan span = frontier.Finish(chunk);
    // An empty span is a normal answer: an earlier chunk is still open, or the batch is not yet
    // full.
    if (span.first == span.end) continue;
    for (std::uint64_t k = span.first; k < span.end; ++k)
      EXPECT_TRUE(finished[k]) << "chunk " << k << " handed on before it finished";
    spans.emplace_back(span.first, span.end);
  }
  // Comparing the whole list also catches a chunk handed on twice or left out, which the loop
  // above would miss.
  EXPECT_EQ(spans, c.spans);
}

INSTANTIATE_TEST_SUITE_P(Orders, FrontierCases, ::testing::ValuesIn(kFrontierCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A disk with data at two places that records what the scan tells it to drop.
class RecordingDevice : public HostDevice {
 public:
  explicit RecordingDevice(HostDevice& base)
      : HostDevice(base.SizeBytes(), base.SectorSize()), base_(base) {}
  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    return base_.ReadBytes(offset, length, out);
  }
  // Ignores the range asked for and reports data at sectors 1000 to 5999 and 40000 to 59999, as
  // byte offset and length.
  std::vector<ByteRange> DataRanges(std::uint64_t, std::uint64_t) override {
    return {{512 * 1000, 512 * 5000}, {512 * 40000, 512 * 20000}};
  }
  // Scan threads may call this at the same time, so the list is locked.
  void Scanned(std::uint64_t offset, std::uint64_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_.push_back({offset, length});
  }
  // Joins only ranges that touch exactly, so a gap or a range dropped twice stays visible as an
  // extra entry. It takes no lock: call it after the scan has returned.
  std::vector<ByteRange> Dropped() {
    std::sort(dropped_.begin(), dropped_.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::vector<ByteRange> merged;
    for (const ByteRange& r : dropped_) {
      if (!merged.empty() && merged.back().offset + merged.back().length == r.offset)
        merged.back().length += r.length;
      else
        merged.push_back(r);
    }
    return merged;
  }

 private:
  HostDevice& base_;
  std::mutex mutex_;
  std::vector<ByteRange> dropped_;
};

TEST(ScanDropsWhatItRead, EverySectorTriedOnceAndNothingElse) {
  AnalyserHost host;
  std::string error;
  ASSERT_TRUE(host.Load(error)) << error;
  SparseDevice disk(100000, 512);
  for (const unsigned threads : {1u, 7u}) {
    RecordingDevice device(disk);
    ScanSettings settings;
    settings.threads = threads;
    // Neither expected length, 5256 or 20256 sectors, is a multiple of 300, so dropping only whole
    // chunks could not match.
    settings.chunkBytes = 300 * 512;
    ScanForVolumes(device, host, settings);
    // The sectors tried: each data range and the 256 sectors before it.
    const std::vector<ByteRange> expected = {{512 * 744, 512 * 5256}, {512 * 39744, 512 * 20256}};
    // The first range starts at 1000 - 256 = 744 and runs 5000 + 256 = 5256 sectors, ending with
    // the data at 6000.
    EXPECT_EQ(device.Dropped(), expected) << threads << " threads";
  }
}

}  // namespace
}  // namespace fatprobe
