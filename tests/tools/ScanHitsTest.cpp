// How many threads a scan reads with, and how its hits are kept: in order of
// their sectors whatever order the chunks finish in, runs of identical hits
// collapsed, the first hits kept when there are too many.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScanHits.h"
#include "VolumeScan.h"

namespace fatprobe {
namespace {

class ThreadsDevice : public HostDevice {
 public:
  ThreadsDevice(unsigned preferred, bool serialised)
      : HostDevice(1u << 20, 512), preferred_(preferred), serialised_(serialised) {}
  bool ReadBytes(std::uint64_t, std::size_t, std::uint8_t*) override { return false; }
  unsigned ScanThreads() const override { return preferred_; }
  bool SerialisesReads() const override { return serialised_; }

 private:
  unsigned preferred_;
  bool serialised_;
};

struct ThreadCase {
  const char* name;
  unsigned requested, preferred;
  bool serialised;
  std::uint64_t chunks;
  unsigned cores, expected;
};

TEST(ScanThreadCount, RequestedPreferredAndCapped) {
  const ThreadCase cases[] = {
      {"one_per_core", 0, 0, false, 1000, 15, 15},
      {"as_the_block_device_prefers", 0, 2, false, 1000, 15, 2},
      {"as_asked", 6, 2, false, 1000, 15, 6},
      {"asked_for_a_thousand", 1024, 0, false, 1000, 15, kMaxScanThreads},
      {"container_asked_for_a_thousand", 1024, 0, true, 1000, 15, kMaxSerialisedScanThreads},
      {"container_by_default", 0, 0, true, 1000, 15, kMaxSerialisedScanThreads},
      {"container_asked_for_fewer", 2, 0, true, 1000, 15, 2},
      {"no_more_than_chunks", 8, 0, false, 3, 15, 3},
      {"no_cores_known", 0, 0, false, 1000, 0, 1},
      {"no_chunks", 0, 0, false, 0, 15, 1},
  };
  for (const ThreadCase& c : cases) {
    const ThreadsDevice device(c.preferred, c.serialised);
    EXPECT_EQ(ScanThreadCount(c.requested, device, c.chunks, c.cores), c.expected) << c.name;
  }
}

// A serial from 1000 up gives the hit a volume of (serial - 1000) sectors;
// the others give no size (one sector).
VolumeFacts Hit(std::uint64_t start, std::uint64_t serial) {
  VolumeFacts f;
  f.start = start;
  f.created = true;
  f.type = VolumeType::VT_FAT12;
  f.serialNumber = serial;
  f.bytesPerSector = f.deviceSectorSize = 512;
  if (serial >= 1000) f.totalSectors = serial - 1000;
  return f;
}

// Chunk c holds sectors [10c, 10c + 10); `serialAt` gives each sector's hit
// (0: none).
std::vector<ScanHit> ChunkHits(std::uint64_t c, std::uint64_t (*serialAt)(std::uint64_t)) {
  std::vector<ScanHit> hits;
  for (std::uint64_t s = 10 * c; s < 10 * c + 10; ++s)
    if (serialAt(s) != 0) AddHit(hits, Hit(s, serialAt(s)));
  return hits;
}

std::vector<std::string> Collect(std::uint64_t (*serialAt)(std::uint64_t),
                                 const std::vector<std::uint64_t>& order, std::size_t maxHits,
                                 std::string& cut) {
  ScanHitCollector collector(order.size(), order.size(), maxHits);
  for (std::uint64_t c : order) collector.Finish(c, ChunkHits(c, serialAt));
  std::vector<std::string> kept;
  for (const ScanHit& h : collector.Take())
    kept.push_back(std::to_string(h.start) + "+" + std::to_string(h.repeats) + "#" +
                   std::to_string(h.serialNumber));
  const auto text = [](std::optional<std::uint64_t> at) {
    return at ? std::to_string(*at) : std::string("-");
  };
  cut = text(collector.CutAt()) + " " + text(collector.StoppedAt()) + " " +
        std::to_string(collector.Unlisted());
  return kept;
}

struct CollectCase {
  const char* name;
  std::uint64_t (*serialAt)(std::uint64_t);
  std::size_t maxHits;
  std::vector<std::string> kept;
  const char* cut;  // where the cap was reached, where the scan stopped, the hits not kept
};

TEST(ScanHitCollector, SameHitsWhateverOrderTheChunksFinishIn) {
  const CollectCase cases[] = {
      // 5 to 34 alike, across three chunks: one hit; 40 and 41 alike, too
      // short a run to collapse: a hit each.
      {"long_run_collapses_short_run_stays",
       [](std::uint64_t s) -> std::uint64_t {
         return s >= 5 && s < 35 ? 7 : s == 40 || s == 41 ? 9 : 0;
       },
       100, {"5+29#7", "40+0#9", "41+0#9"}, "- - 0"},
      // A new serial at every sector, none covering the next: the first ten
      // are kept, then ten more where no volume kept lies, and the scan
      // stops there.
      {"cap_keeps_the_first", [](std::uint64_t s) -> std::uint64_t { return s + 1; }, 10,
       {"0+0#1",   "1+0#2",   "2+0#3",   "3+0#4",   "4+0#5",   "5+0#6",   "6+0#7",
        "7+0#8",   "8+0#9",   "9+0#10",  "10+0#11", "11+0#12", "12+0#13", "13+0#14",
        "14+0#15", "15+0#16", "16+0#17", "17+0#18", "18+0#19", "19+0#20"},
       "10 20 0"},
      // A run collapsed counts once towards the cap, and runs kept are whole.
      {"run_counts_once",
       [](std::uint64_t s) -> std::uint64_t { return s < 3 ? s + 1 : s < 33 ? 50 : s + 100; }, 10,
       {"0+0#1", "1+0#2", "2+0#3", "3+29#50", "33+0#133", "34+0#134", "35+0#135", "36+0#136",
        "37+0#137", "38+0#138", "39+0#139", "40+0#140", "41+0#141", "42+0#142", "43+0#143",
        "44+0#144", "45+0#145", "46+0#146", "47+0#147", "48+0#148"},
       "39 49 0"},
      // Past the cap the hits inside the volume at 0 (40 sectors) are only
      // counted, and the volume at 45, which none covers, is still found.
      {"cap_keeps_looking_for_volumes_outside_those_kept",
       [](std::uint64_t s) -> std::uint64_t {
         return s == 0 ? 1040 : s < 40 ? s + 1 : s == 45 ? 1002 : 0;
       },
       5, {"0+0#1040", "1+0#2", "2+0#3", "3+0#4", "4+0#5", "45+0#1002"}, "5 - 35"},
  };
  for (const CollectCase& c : cases) {
    for (const std::vector<std::uint64_t>& order :
         {std::vector<std::uint64_t>{0, 1, 2, 3, 4}, std::vector<std::uint64_t>{4, 2, 3, 1, 0}}) {
      std::string cut;
      EXPECT_EQ(Collect(c.serialAt, order, c.maxHits, cut), c.kept) << c.name;
      EXPECT_EQ(cut, c.cut) << c.name;
    }
  }
}

}  // namespace
}  // namespace fatprobe
