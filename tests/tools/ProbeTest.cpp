// The engine's entry point, driven as a program that embeds it drives it:
// a disk held in memory handed over open, or a path, and one report back
// with its warnings and errors as data. The real module is loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "AnalyserHost.h"
#include "DemoDisk.h"
#include "Device.h"
#include "Probe.h"

namespace fatprobe {
namespace {

// Rows keep the report's order, so comparing the result with a literal list checks the order as
// well as the set. Rows marked as a copy are dropped, so a volume that was hit more than once
// counts once.
std::vector<std::uint64_t> FoundStarts(const DiskReport& report) {
  std::vector<std::uint64_t> starts;
  for (const VolumeRow& row : report.rows)
    if (row.facts.Found() && !row.copyOf) starts.push_back(row.facts.start);
  return starts;
}

// The boot sector's copy of the label, padded with NULs where a formatter
// padded it so rather than with spaces: shown without them.
TEST(BootSectorLabel, NulPaddingIsNoPartOfTheLabel) {
  AnalyserHost host;
  std::string error;
  ASSERT_TRUE(host.Load(error)) << error;
  const std::unique_ptr<SparseDevice> disk = BuildDemoDisk();
  constexpr std::size_t kBootLabel16 = 43;  // 11 bytes, FAT12 and FAT16
  // The nine chars not listed are zero-initialised, which makes them the NUL padding.
  const char padded[11] = {'A', 'B'};
  // Overwrites bytes 43 to 53 of the boot sector at 2048, so it has to come before Analyse reads
  // that sector.
  std::copy(padded, padded + 11, disk->Sector(2048) + kBootLabel16);
  const VolumeFacts facts = host.Analyse(*disk, 2048);
  ASSERT_TRUE(facts.Found());
  EXPECT_EQ(facts.bootSectorLabel, "AB");
}

TEST(ProbeImage, ReadsAnOpenDeviceAsARawImage) {
  const std::unique_ptr<SparseDevice> disk = BuildDemoDisk();
  ProbeRequest request;
  // The request holds a raw pointer: the unique_ptr keeps ownership and must outlive the
  // ProbeImage call.
  request.device = disk.get();
  request.deviceName = "in memory";
  std::vector<std::string> notices;
  request.notice = [&](const std::string& text) { notices.push_back(text); };
  const DiskReport report = ProbeImage(request);
  ASSERT_FALSE(report.Failed()) << report.error;
  EXPECT_EQ(report.image, "in memory");
  EXPECT_FALSE(report.demo);
  EXPECT_EQ(report.layout.kind, TableKind::kMbr);
  // No scan was asked for, so these five starts have to be found without one; the last check of
  // the test confirms that none ran.
  EXPECT_EQ(FoundStarts(report),
            (std::vector<std::uint64_t>{2048, 8192, 75776, 219136, 237568}));
  EXPECT_EQ(report.rows[0].label, "DEMO FAT12");
  EXPECT_TRUE(FoundVolume(report));
  // An open device gives no notice, unlike the built-in demo disk in the last test.
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(report.scanned);
}

TEST(ProbeImage, ScanReportsProgressAndMarksCopies) {
  const std::unique_ptr<SparseDevice> disk = BuildDemoDisk();
  ProbeRequest request;
  request.device = disk.get();
  request.scan = true;
  request.threads = 2;
  std::vector<ScanProgress> progress;
  request.progress = [&](const ScanProgress& p) { progress.push_back(p); };
  const DiskReport report = ProbeImage(request);
  ASSERT_FALSE(report.Failed()) << report.error;
  EXPECT_TRUE(report.scanned);
  EXPECT_EQ(report.sectorsScanned, disk->SectorCount());
  // back() on an empty vector is undefined, so an empty list has to end the test here.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().done, progress.back().total);
  EXPECT_EQ(progress.back().sectorSize, 512u);
  // The FAT32 volume's backup boot sector is a row, marked as its copy.
  const auto backup = std::find_if(report.rows.begin(), report.rows.end(),
                                   [](const VolumeRow& row) { return row.facts.start == 75782; });
  // The iterator is dereferenced next, so a missing row ends the test. The backup lies six sectors
  // into its volume: 75776 + 6 = 75782.
  ASSERT_NE(backup, report.rows.end());
  EXPECT_EQ(backup->backupOf, std::optional<std::uint64_t>(75776));
  // Rows must come out by start sector even with two scanning threads. Equal starts would pass, as
  // the comparison is strict.
  EXPECT_TRUE(std::is_sorted(report.rows.begin(), report.rows.end(),
                             [](const VolumeRow& a, const VolumeRow& b) {
                               return a.facts.start < b.facts.start;
                             }));
}

TEST(ProbeImage, SectorSizeGivenIsSetOnTheOpenDevice) {
  // 64 sectors of 512 bytes are 32768 bytes, which the request's 4096-byte sectors turn into the 8
  // expected below.
  SparseDevice disk(64, 512);
  ProbeRequest request;
  request.device = &disk;
  request.sectorSize = 4096;
  const DiskReport report = ProbeImage(request);
  ASSERT_FALSE(report.Failed()) << report.error;
  EXPECT_EQ(report.sectorSize, 4096u);
  EXPECT_EQ(report.sectorSizeSource, SectorSizeSource::kOption);
  EXPECT_EQ(report.deviceSectors, 8u);
  // An empty disk is a successful probe that found nothing, not an error.
  EXPECT_FALSE(FoundVolume(report));
}

TEST(ProbeImage, WarningsAreData) {
  // A partition that reaches past the end of a 4096-sector disk.
  SparseDevice disk(4096, 512);
  // Type, start and size: the entry would end at sector 102047, while the disk's last sector is
  // 4095.
  const MbrSlot slot{0x06, 2048, 100000};
  WriteBootRecord(disk, 0, &slot, 1);
  ProbeRequest request;
  request.device = &disk;
  request.scan = true;
  // Sector 1048576 is also far past the end. Neither overrun fails the report; both leave it
  // usable, with warnings.
  request.scanLast = 1u << 20;
  request.scanLastGiven = true;
  const DiskReport report = ProbeImage(request);
  ASSERT_FALSE(report.Failed()) << report.error;
  // The partition stays in the layout despite its overrun, and its warnings are stored with it,
  // apart from the report's own list.
  ASSERT_EQ(report.layout.partitions.size(), 1u);
  EXPECT_FALSE(report.layout.partitions[0].warnings.empty());
  ASSERT_FALSE(report.warnings.empty());
  EXPECT_NE(report.warnings[0].find("past the last sector, 4095"), std::string::npos)
      << report.warnings[0];
}

TEST(ProbeImage, EachErrorIsTheReportsError) {
  struct Case {
    const char* name;
    std::uint64_t sectors;  // of the open device; 0 sectors: none
    // A plain function pointer, so the lambdas in the table can't capture anything; each changes
    // only the request it is given.
    void (*shape)(ProbeRequest&);
    const char* reason;
  };
  const Case cases[] = {
      {"smaller than a sector", 0, [](ProbeRequest&) {}, "smaller than one 512-byte sector"},
      {"start past the end", 64, [](ProbeRequest& r) { r.start = 64; },
       "--start 64 is beyond the end of 'disk', whose last sector is 63"},
      {"scan past the end", 64,
       [](ProbeRequest& r) {
         r.scan = true;
         r.scanFirst = 1000;
       },
       "--scan range starts at sector 1000, beyond the end"},
      {"sector size not a power of two", 64, [](ProbeRequest& r) { r.sectorSize = 1000; },
       "power of two from 512 to 65536, not 1000"},
      {"missing file", 64,
       [](ProbeRequest& r) {
         r.device = nullptr;
         r.path = "no-such-image.img";
       },
       "cannot open 'no-such-image.img'"},
      {"demo at another sector size", 64,
       [](ProbeRequest& r) {
         // With the device cleared and no path set, the request falls back to the demo disk, which
         // can't take the 4096-byte sectors asked for.
         r.device = nullptr;
         r.sectorSize = 4096;
       },
       "the built-in demo disk has 512-byte sectors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseDevice disk(c.sectors, 512);
    ProbeRequest request;
    request.device = &disk;
    request.deviceName = "disk";
    // Runs after the defaults are set, so that a case can take the open device away again.
    c.shape(request);
    const DiskReport report = ProbeImage(request);
    // EXPECT rather than ASSERT, so that one failing case doesn't keep the later ones from
    // running.
    EXPECT_TRUE(report.Failed());
    EXPECT_NE(report.error.find(c.reason), std::string::npos) << report.error;
    EXPECT_TRUE(report.rows.empty());
  }
}

TEST(ProbeImage, DemoDiskIsAnnouncedAsANotice) {
  ProbeRequest request;
  std::vector<std::string> notices;
  request.notice = [&](const std::string& text) { notices.push_back(text); };
  const DiskReport report = ProbeImage(request);
  ASSERT_FALSE(report.Failed()) << report.error;
  EXPECT_TRUE(report.demo);
  EXPECT_EQ(notices, std::vector<std::string>{"analysing the built-in demo disk"});
  // The same text reaches the caller twice: through the callback during the run and in the
  // finished report.
  EXPECT_EQ(report.notices, notices);
}

}  // namespace
}  // namespace fatprobe
