#include "VolumeScan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "Bytes.h"
#include "DataExtents.h"
#include "NeighbourSignature.h"
#include "ScanFrontier.h"

namespace fatprobe {

namespace {

// What the analyser looks for in a boot sector before anything else: the
// 55 AA end signature that every FAT test requires, and the two BitLocker
// markers, which need nothing more.
constexpr std::size_t kEndSignature = 510;
constexpr std::size_t kBitLockerName = 3;        // "-FVE-FS-"
constexpr std::size_t kBitLockerPattern = 480;   // 30 bytes
constexpr std::uint8_t kBitLockerPatternBytes[30] = {
    0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x1F, 0x2C};
// The UDF probe: the anchor's main descriptor sequence location, the
// "UDF" bytes of the descriptor it names, and the tag identifiers of the
// anchor (2) and of volume descriptors (1 to 8).
constexpr std::size_t kAnchorSequence = 20;   // u32, sectors from the volume start
constexpr std::size_t kUdfMarker = 25;        // "UDF"
constexpr std::size_t kTagIdentifier = 0;     // u16

// The module's answer where it knows no volume, for a signature's hit.
VolumeFacts SignatureFacts(std::uint64_t s, std::uint32_t sectorSize) {
  VolumeFacts facts;
  facts.start = s;
  facts.created = true;
  facts.bytesPerSector = sectorSize;
  facts.deviceSectorSize = sectorSize;
  return facts;
}

}  // namespace

bool MayHoldVolume(const std::uint8_t* window, std::uint64_t windowFirst,
                   std::uint64_t windowSectors, std::uint32_t sectorSize,
                   std::uint64_t deviceSectors, std::uint64_t s) noexcept {
  const auto sector = [&](std::uint64_t n) {
    return window + static_cast<std::size_t>(n - windowFirst) * sectorSize;
  };
  const std::uint8_t* p = sector(s);
  if (p[kEndSignature] == 0x55 && p[kEndSignature + 1] == 0xAA) return true;
  if (std::memcmp(p + kBitLockerName, "-FVE-FS-", 8) == 0) return true;
  if (p[kBitLockerPattern] == 0x78 &&
      std::memcmp(p + kBitLockerPattern, kBitLockerPatternBytes, 30) == 0)
    return true;

  // Without a boot-sector marker only the UDF probe can find something, and
  // the analyser runs it only when one of the first three bytes is zero.
  if (p[0] != 0 && p[1] != 0 && p[2] != 0) return false;
  const std::uint64_t windowEnd = windowFirst + windowSectors;
  const std::uint64_t anchorAt = s + kUdfAnchorDistance;
  if (anchorAt >= deviceSectors) return false;  // the anchor read fails
  if (anchorAt >= windowEnd) return true;       // not in memory: let the analyser look
  const std::uint8_t* anchor = sector(anchorAt);
  const std::uint64_t descriptorAt = s + Get32(anchor, kAnchorSequence);
  if (descriptorAt >= deviceSectors) return false;
  if (descriptorAt >= windowEnd) return true;
  const std::uint8_t* d = sector(descriptorAt);
  if (d[kUdfMarker] == 'U' && d[kUdfMarker + 1] == 'D' && d[kUdfMarker + 2] == 'F') return true;
  // A tagged anchor naming a tagged volume descriptor also makes a UDF
  // volume; checksums and locations are left to the analyser.
  const std::uint16_t descriptorTag = Get16(d, kTagIdentifier);
  return Get16(anchor, kTagIdentifier) == 2 && descriptorTag >= 1 && descriptorTag <= 8;
}

namespace {

// The sectors of a scan cut into chunks. Only the sectors that can hold a
// volume are read: the data of the device and the sectors whose UDF
// anchor lies in it. chunkBase[r] is the number of chunks before range r.
struct ScanPlan {
  std::uint32_t size = 0;  // bytes per sector
  std::uint64_t deviceSectors = 0;
  std::uint64_t total = 0;   // sectors in the range, holes included
  std::uint64_t toRead = 0;  // of those, the sectors read
  std::uint64_t chunkSectors = 0;
  std::uint64_t chunks = 0;
  std::vector<SectorRange> ranges;
  std::vector<std::uint64_t> chunkBase;

  // The sectors [c0, c1) of chunk c.
  SectorRange ChunkAt(std::uint64_t c) const {
    const std::size_t r = static_cast<std::size_t>(
        std::upper_bound(chunkBase.begin(), chunkBase.end(), c) - chunkBase.begin() - 1);
    const std::uint64_t c0 = ranges[r].first + (c - chunkBase[r]) * chunkSectors;
    return SectorRange{c0, std::min(c0 + chunkSectors, ranges[r].end)};
  }
};

// Empty (no chunks) when the range holds no sector of the device.
ScanPlan PlanScan(HostDevice& device, const ScanSettings& settings) {
  ScanPlan plan;
  plan.size = device.SectorSize();
  plan.deviceSectors = device.SectorCount();
  if (plan.deviceSectors == 0 || settings.first >= plan.deviceSectors ||
      settings.first > settings.last)
    return plan;
  const std::uint64_t first = settings.first;
  const std::uint64_t last = std::min(settings.last, plan.deviceSectors - 1);
  plan.total = last - first + 1;
  plan.chunkSectors = std::max<std::uint64_t>(1, settings.chunkBytes / plan.size);
  plan.ranges = SectorsToTry(device.DataRanges(first * plan.size, plan.total * plan.size),
                             plan.size, first, last, kUdfAnchorDistance);
  plan.chunkBase.reserve(plan.ranges.size());
  for (const SectorRange& r : plan.ranges) {
    plan.chunkBase.push_back(plan.chunks);
    plan.chunks += (r.end - r.first + plan.chunkSectors - 1) / plan.chunkSectors;
    plan.toRead += r.end - r.first;
  }
  return plan;
}

// The chunks of a plan scanned by a pool of threads, each taking the next
// chunk until none is left; what they find is kept in chunk order by the
// collector, which lets a thread run only a few chunks ahead of the slowest.
class ChunkScanner {
 public:
  ChunkScanner(HostDevice& device, AnalyserHost& host, const ScanPlan& plan, unsigned threads,
               std::size_t maxHits)
      : device_(device),
        host_(host),
        plan_(plan),
        // A UDF anchor lies 256 sectors on; the window reaches that far
        // beyond its chunk unless sectors are so large that this would cost
        // more than 1 MiB, in which case sectors whose anchor lies outside
        // go to the analyser.
        lookahead_(std::min<std::uint64_t>(kUdfAnchorDistance,
                                           std::max<std::uint64_t>(1, (1u << 20) / plan.size))),
        done_(plan.total - plan.toRead),  // the holes skipped count as done
        // What has been scanned is dropped from the page cache (where the
        // device does so) 64 MiB at a time, behind the frontier of
        // finished chunks.
        frontier_(plan.chunks,
                  std::max<std::uint64_t>(1, (64u << 20) / (plan.chunkSectors * plan.size))),
        // A few chunks per thread may finish ahead of the slowest one.
        hits_(plan.chunks, std::max<std::size_t>(16, 4 * std::size_t{threads}), maxHits),
        maxHits_(maxHits) {}

  void Run(unsigned threads, const ScanSettings& settings);
  void SetInOrder(const ScanSettings& settings) { inOrder_ = settings.inOrder; }
  void Finish(ScanOutcome& outcome);

 private:
  void Release(ChunkSpan span);
  void ScanChunks(std::optional<std::uint64_t>& current, bool& handed,
                  std::vector<ScanHit>& mine, std::vector<std::uint64_t>& unread,
                  std::uint64_t& asked);
  void Worker();
  void HandOn(std::uint64_t c, const std::uint8_t* bytes);

  HostDevice& device_;
  AnalyserHost& host_;
  const ScanPlan& plan_;
  const std::uint64_t lookahead_;
  std::atomic<std::uint64_t> nextChunk_{0};
  std::atomic<std::uint64_t> done_;
  std::atomic<std::uint64_t> candidates_{0};
  std::atomic<unsigned> running_{0};
  std::mutex mutex_;  // guards what the threads leave and the wake-up below
  std::condition_variable finished_;
  std::vector<std::uint64_t> unreadChunks_;
  std::string failure_;
  ScanFrontier frontier_;
  ScanHitCollector hits_;
  const std::size_t maxHits_;
  // The chunks handed to inOrder_ so far, and the wake-up of the thread
  // whose chunk is next.
  std::function<void(std::uint64_t, std::uint64_t, const std::uint8_t*)> inOrder_;
  std::uint64_t handedOn_ = 0;
  std::mutex orderMutex_;
  std::condition_variable orderTurn_;
};

// Chunk `c` to inOrder_ once every chunk before it has been: each thread
// holds one claimed chunk, and the chunks before it are claimed by threads
// that are not waiting for it, so the wait ends.
void ChunkScanner::HandOn(std::uint64_t c, const std::uint8_t* bytes) {
  if (!inOrder_) return;
  std::unique_lock<std::mutex> lock(orderMutex_);
  orderTurn_.wait(lock, [&] { return handedOn_ == c; });
  lock.unlock();
  // The turn passes on even when the callee throws.
  struct PassTurn {
    ChunkScanner& scanner;
    ~PassTurn() {
      std::lock_guard<std::mutex> relock(scanner.orderMutex_);
      ++scanner.handedOn_;
      scanner.orderTurn_.notify_all();
    }
  } pass{*this};
  const SectorRange chunk = plan_.ChunkAt(c);
  inOrder_(chunk.first, chunk.end, bytes);
}

void ChunkScanner::Release(ChunkSpan span) {
  const std::uint32_t size = plan_.size;
  SectorRange run{};
  for (std::uint64_t c = span.first; c < span.end; ++c) {
    const SectorRange chunk = plan_.ChunkAt(c);
    if (run.first != run.end && chunk.first != run.end) {
      device_.Scanned(run.first * size, (run.end - run.first) * size);
      run = chunk;
    } else {
      run = {run.first != run.end ? run.first : chunk.first, chunk.end};
    }
  }
  if (run.first != run.end) device_.Scanned(run.first * size, (run.end - run.first) * size);
}

// `current` is the chunk being scanned and `mine` its hits so far, for
// the caller to hand on should the scan of it fail.
void ChunkScanner::ScanChunks(std::optional<std::uint64_t>& current, bool& handed,
                              std::vector<ScanHit>& mine, std::vector<std::uint64_t>& unread,
                              std::uint64_t& asked) {
  const std::uint32_t size = plan_.size;
  // One chunk and the anchors that its last sectors point at.
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>((plan_.chunkSectors + lookahead_) * size));
  WindowDevice view(device_);
  for (std::uint64_t c = nextChunk_++; c < plan_.chunks; c = nextChunk_++) {
    current = c;
    handed = false;
    if (!hits_.WaitForTurn(c)) {
      handed = true;
      HandOn(c, nullptr);
      current.reset();
      return;  // enough hits: the scan stops
    }
    const auto [c0, c1] = plan_.ChunkAt(c);
    const std::uint64_t windowEnd = std::min(c1 + lookahead_, plan_.deviceSectors);
    const std::uint64_t windowSectors = windowEnd - c0;
    if (device_.ReadBytes(c0 * size, static_cast<std::size_t>(windowSectors * size),
                          buffer.data())) {
      handed = true;
      HandOn(c, buffer.data());
      view.SetWindow(c0 * size, buffer.data(), static_cast<std::size_t>(windowSectors * size));
      for (std::uint64_t s = c0; s < c1; ++s) {
        if (MayHoldVolume(buffer.data(), c0, windowSectors, size, plan_.deviceSectors, s)) {
          ++asked;
          VolumeFacts facts = host_.Analyse(view, s);
          if (facts.Found()) {
            AddHit(mine, std::move(facts));
            continue;
          }
        }
        // Where the module knows nothing, a neighbour's signature, from
        // the bytes in memory.
        if (auto signature = FindSignature(buffer.data(), c0, windowSectors, size, s))
          AddHit(mine, SignatureFacts(s, size), std::move(signature));
      }
    } else {
      // Part of the chunk cannot be read: every sector of it goes to the
      // analyser over the device itself, which fails just the bad reads.
      unread.push_back(c0);
      handed = true;
      HandOn(c, nullptr);
      for (std::uint64_t s = c0; s < c1; ++s) {
        ++asked;
        VolumeFacts facts = host_.Analyse(device_, s);
        if (facts.Found()) AddHit(mine, std::move(facts));
      }
    }
    current.reset();
    hits_.Finish(c, std::move(mine));
    mine.clear();
    Release(frontier_.Finish(c));
    done_ += c1 - c0;
  }
}

void ChunkScanner::Worker() {
  std::optional<std::uint64_t> current;
  bool handed = false;
  std::vector<ScanHit> mine;
  std::vector<std::uint64_t> unread;
  std::uint64_t asked = 0;
  std::string problem;
  try {
    ScanChunks(current, handed, mine, unread, asked);
  } catch (const std::exception& e) {
    // Memory ran out: the other threads finish the remaining chunks; if
    // every thread fails, the scan ends incomplete and says so. The hits
    // of the chunk left half done are kept, and the others wait no more
    // for it.
    problem = e.what();
    if (current && !handed) HandOn(*current, nullptr);
    if (current) hits_.Finish(*current, std::move(mine));
  }
  candidates_ += asked;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!problem.empty()) failure_ = problem;
  unreadChunks_.insert(unreadChunks_.end(), unread.begin(), unread.end());
  if (--running_ == 0) finished_.notify_all();
}

// Starts the pool and waits for it, reporting progress from this thread.
void ChunkScanner::Run(unsigned threads, const ScanSettings& settings) {
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    ++running_;
    try {
      pool.emplace_back([this] { Worker(); });
    } catch (const std::system_error&) {
      --running_;  // no more threads to be had: scan with those running
      break;
    }
  }
  if (pool.empty()) {
    ++running_;
    Worker();
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_ != 0) {
      finished_.wait_for(lock, std::chrono::milliseconds(100));
      if (settings.progress) {
        lock.unlock();
        settings.progress(done_.load(), plan_.total);
        lock.lock();
      }
    }
  }
  for (std::thread& t : pool) t.join();
  if (settings.progress) settings.progress(plan_.total, plan_.total);
}

// The hits by start sector, and a warning for each chunk read sector by
// sector and for a scan that stopped short.
void ChunkScanner::Finish(ScanOutcome& outcome) {
  std::sort(unreadChunks_.begin(), unreadChunks_.end());
  for (std::uint64_t c0 : unreadChunks_) {
    const std::string reason = device_.LastError();
    outcome.warnings.push_back("sectors from " + std::to_string(c0) +
                               " could not be read in one piece" +
                               (reason.empty() ? "" : " (" + reason + ")") +
                               "; they were analysed one by one");
  }
  const std::optional<std::uint64_t> cutAt = hits_.CutAt();
  const std::optional<std::uint64_t> stoppedAt = hits_.StoppedAt();
  outcome.capReachedAt = cutAt;
  outcome.stoppedAt = stoppedAt;
  outcome.hitsNotListed = hits_.Unlisted();
  if (stoppedAt)
    outcome.warnings.push_back(
        "the scan found more than " + std::to_string(maxHits_) +
        " different hits by sector " + std::to_string(*cutAt) +
        ", then as many more where no volume listed lies, and stopped at sector " +
        std::to_string(*stoppedAt) + " (" + std::to_string(outcome.hitsNotListed) +
        " hits inside volumes listed are not shown); what lies from there on is not shown");
  else if (cutAt)
    outcome.warnings.push_back(
        "the scan found more than " + std::to_string(maxHits_) + " different hits by sector " +
        std::to_string(*cutAt) + "; from there on it lists only hits where no volume listed " +
        "lies (" + std::to_string(outcome.hitsNotListed) +
        " hits inside volumes listed are not shown)");
  else if (hits_.Dropped())
    outcome.warnings.push_back("memory ran out while the scan kept its hits; some are not shown");
  if (done_.load() < plan_.total && !stoppedAt)
    outcome.warnings.push_back("the scan stopped after " + std::to_string(done_.load()) + " of " +
                               std::to_string(plan_.total) + " sectors: " + failure_);
  outcome.found = hits_.Take();
  outcome.candidates = candidates_.load();
}

}  // namespace

unsigned ScanThreadCount(unsigned requested, const HostDevice& device, std::uint64_t chunks,
                         unsigned cores) noexcept {
  const unsigned perCore = std::max(cores, 1u);
  std::uint64_t threads = requested != 0              ? requested
                          : device.ScanThreads() != 0 ? device.ScanThreads()
                                                      : perCore;
  if (device.SerialisesReads())
    threads = std::min<std::uint64_t>(threads, kMaxSerialisedScanThreads);
  threads = std::min<std::uint64_t>(threads, kMaxScanThreads);
  return static_cast<unsigned>(
      std::clamp<std::uint64_t>(threads, 1, std::max<std::uint64_t>(chunks, 1)));
}

ScanOutcome ScanForVolumes(HostDevice& device, AnalyserHost& host, const ScanSettings& settings) {
  ScanOutcome outcome;
  const ScanPlan plan = PlanScan(device, settings);
  outcome.sectorsScanned = plan.total;
  outcome.sectorsRead = plan.toRead;
  if (plan.chunks == 0) return outcome;
  device.ExpectSequentialReads();
  const unsigned threads =
      ScanThreadCount(settings.threads, device, plan.chunks, std::thread::hardware_concurrency());
  outcome.threads = threads;
  ChunkScanner scanner(device, host, plan, threads, settings.maxHits);
  scanner.SetInOrder(settings);
  scanner.Run(threads, settings);
  scanner.Finish(outcome);
  return outcome;
}

}  // namespace fatprobe
