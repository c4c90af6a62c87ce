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

unsigned ScanThreadCount(unsigned requested, const HostDevice& device, std::uint64_t chunks,
                         unsigned cores) noexcept {
  const unsigned perCore = std::max(cores, 1u);
  std::uint64_t threads = requested != 0              ? requested
                          : device.ScanThreads() != 0 ? device.ScanThreads()
                                                      : perCore;
  if (device.SerialisesReads())
    threads = std::min<std::uint64_t>(threads, kMaxSerialisedScanThreads);
  threads = std::min<std::uint64_t>(threads, kMaxScanThreads);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(threads, 1, std::max<std::uint64_t>(chunks, 1)));
}

ScanOutcome ScanForVolumes(HostDevice& device, AnalyserHost& host, const ScanSettings& settings) {
  ScanOutcome outcome;
  const std::uint32_t size = device.SectorSize();
  const std::uint64_t deviceSectors = device.SectorCount();
  if (deviceSectors == 0 || settings.first >= deviceSectors || settings.first > settings.last)
    return outcome;
  const std::uint64_t first = settings.first;
  const std::uint64_t last = std::min(settings.last, deviceSectors - 1);
  const std::uint64_t total = last - first + 1;
  const std::uint64_t chunkSectors = std::max<std::uint64_t>(1, settings.chunkBytes / size);
  // Only the sectors that can hold a volume are read: the data of the
  // device and the sectors whose UDF anchor lies in it. The ranges are cut
  // into chunks; chunkBase[r] is the number of chunks before range r.
  const std::vector<SectorRange> ranges =
      SectorsToTry(device.DataRanges(first * size, total * size), size, first, last,
                   kUdfAnchorDistance);
  std::vector<std::uint64_t> chunkBase;
  chunkBase.reserve(ranges.size());
  std::uint64_t chunks = 0;
  std::uint64_t toRead = 0;
  for (const SectorRange& r : ranges) {
    chunkBase.push_back(chunks);
    chunks += (r.end - r.first + chunkSectors - 1) / chunkSectors;
    toRead += r.end - r.first;
  }
  outcome.sectorsScanned = total;
  outcome.sectorsRead = toRead;
  if (chunks == 0) return outcome;
  device.ExpectSequentialReads();
  const unsigned threads =
      ScanThreadCount(settings.threads, device, chunks, std::thread::hardware_concurrency());

  std::atomic<std::uint64_t> nextChunk{0};
  std::atomic<std::uint64_t> done{total - toRead};  // the holes skipped count as done
  std::atomic<std::uint64_t> candidates{0};
  std::atomic<unsigned> running{0};
  // A UDF anchor lies 256 sectors on; the window reaches that far beyond
  // its chunk unless sectors are so large that this would cost more than
  // 1 MiB, in which case sectors whose anchor lies outside go to the analyser.
  const std::uint64_t lookahead =
      std::min<std::uint64_t>(kUdfAnchorDistance, std::max<std::uint64_t>(1, (1u << 20) / size));
  std::mutex mutex;  // guards what the threads leave and the wake-up below
  std::condition_variable finished;
  // A few chunks per thread may finish ahead of the slowest one.
  ScanHitCollector hits(chunks, std::max<std::size_t>(16, 4 * std::size_t{threads}),
                        settings.maxHits);
  std::vector<std::uint64_t> unreadChunks;
  std::string failure;

  // The sectors [c0, c1) of chunk c.
  const auto chunkAt = [&](std::uint64_t c) {
    const std::size_t r = static_cast<std::size_t>(
        std::upper_bound(chunkBase.begin(), chunkBase.end(), c) - chunkBase.begin() - 1);
    const std::uint64_t c0 = ranges[r].first + (c - chunkBase[r]) * chunkSectors;
    return SectorRange{c0, std::min(c0 + chunkSectors, ranges[r].end)};
  };
  // What has been scanned is dropped from the page cache (where the device
  // does so) 64 MiB at a time, behind the frontier of finished chunks.
  ScanFrontier frontier(chunks, std::max<std::uint64_t>(1, (64u << 20) / (chunkSectors * size)));
  const auto release = [&](ChunkSpan span) {
    SectorRange run{};
    for (std::uint64_t c = span.first; c < span.end; ++c) {
      const SectorRange chunk = chunkAt(c);
      if (run.first != run.end && chunk.first != run.end) {
        device.Scanned(run.first * size, (run.end - run.first) * size);
        run = chunk;
      } else {
        run = {run.first != run.end ? run.first : chunk.first, chunk.end};
      }
    }
    if (run.first != run.end) device.Scanned(run.first * size, (run.end - run.first) * size);
  };

  // `current` is the chunk being scanned and `mine` its hits so far, for
  // the caller to hand on should the scan of it fail.
  const auto scanChunks = [&](std::optional<std::uint64_t>& current, std::vector<ScanHit>& mine,
                              std::vector<std::uint64_t>& unread, std::uint64_t& asked) {
    // One chunk and the anchors that its last sectors point at.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>((chunkSectors + lookahead) * size));
    WindowDevice view(device);
    for (std::uint64_t c = nextChunk++; c < chunks; c = nextChunk++) {
      current = c;
      if (!hits.WaitForTurn(c)) {
        current.reset();
        return;  // enough hits: the scan stops
      }
      const auto [c0, c1] = chunkAt(c);
      const std::uint64_t windowEnd = std::min(c1 + lookahead, deviceSectors);
      const std::uint64_t windowSectors = windowEnd - c0;
      if (device.ReadBytes(c0 * size, static_cast<std::size_t>(windowSectors * size),
                           buffer.data())) {
        view.SetWindow(c0 * size, buffer.data(), static_cast<std::size_t>(windowSectors * size));
        for (std::uint64_t s = c0; s < c1; ++s) {
          if (!MayHoldVolume(buffer.data(), c0, windowSectors, size, deviceSectors, s)) continue;
          ++asked;
          VolumeFacts facts = host.Analyse(view, s);
          if (facts.Found()) AddHit(mine, std::move(facts));
        }
      } else {
        // Part of the chunk cannot be read: every sector of it goes to the
        // analyser over the device itself, which fails just the bad reads.
        unread.push_back(c0);
        for (std::uint64_t s = c0; s < c1; ++s) {
          ++asked;
          VolumeFacts facts = host.Analyse(device, s);
          if (facts.Found()) AddHit(mine, std::move(facts));
        }
      }
      current.reset();
      hits.Finish(c, std::move(mine));
      mine.clear();
      release(frontier.Finish(c));
      done += c1 - c0;
    }
  };
  const auto worker = [&] {
    std::optional<std::uint64_t> current;
    std::vector<ScanHit> mine;
    std::vector<std::uint64_t> unread;
    std::uint64_t asked = 0;
    std::string problem;
    try {
      scanChunks(current, mine, unread, asked);
    } catch (const std::exception& e) {
      // Memory ran out: the other threads finish the remaining chunks; if
      // every thread fails, the scan ends incomplete and says so. The hits
      // of the chunk left half done are kept, and the others wait no more
      // for it.
      problem = e.what();
      if (current) hits.Finish(*current, std::move(mine));
    }
    candidates += asked;
    std::lock_guard<std::mutex> lock(mutex);
    if (!problem.empty()) failure = problem;
    unreadChunks.insert(unreadChunks.end(), unread.begin(), unread.end());
    if (--running == 0) finished.notify_all();
  };

  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    ++running;
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      --running;  // no more threads to be had: scan with those running
      break;
    }
  }
  if (pool.empty()) {
    ++running;
    worker();
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (running != 0) {
      finished.wait_for(lock, std::chrono::milliseconds(100));
      if (settings.progress) {
        lock.unlock();
        settings.progress(done.load(), total);
        lock.lock();
      }
    }
  }
  for (std::thread& t : pool) t.join();
  if (settings.progress) settings.progress(total, total);

  std::sort(unreadChunks.begin(), unreadChunks.end());
  for (std::uint64_t c0 : unreadChunks) {
    const std::string reason = device.LastError();
    outcome.warnings.push_back("sectors from " + std::to_string(c0) +
                               " could not be read in one piece" +
                               (reason.empty() ? "" : " (" + reason + ")") +
                               "; they were analysed one by one");
  }
  const std::optional<std::uint64_t> cutAt = hits.CutAt();
  if (cutAt)
    outcome.warnings.push_back("the scan found more than " + std::to_string(settings.maxHits) +
                               " different hits and stopped at sector " +
                               std::to_string(*cutAt) + "; what lies from there on is not shown");
  else if (hits.Dropped())
    outcome.warnings.push_back("memory ran out while the scan kept its hits; some are not shown");
  if (done.load() < total && !cutAt)
    outcome.warnings.push_back("the scan stopped after " + std::to_string(done.load()) + " of " +
                               std::to_string(total) + " sectors: " + failure);
  outcome.found = hits.Take();
  outcome.candidates = candidates.load();
  return outcome;
}

}  // namespace fatprobe
