// The picture of a disk: region widths at a scale that is not linear, the
// escaping of disk text for SVG, and the drawing of reports that are hard
// to draw (a one-sector partition beside a huge one, a partition past the
// end, a scan whose every sector is a hit, a hostile label).
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "DiskPicture.h"
#include "SafeText.h"

namespace fatprobe {
namespace {

// Checks the drawing from its parts up: first the widths RegionWidths gives to a list of sector
// counts, then the escaping done by SvgText, then whole pictures. The picture tests start from the
// bare report that Disk makes, add partitions and rows by hand, and search the returned SVG as
// plain text; nothing is rendered. They therefore depend on the exact wording and attribute order
// that DiskPicture writes, and a change there has to be matched here.
struct WidthCase {
  const char* name;
  std::vector<std::uint64_t> sectors;
};

TEST(RegionWidths, EveryRegionSeenLargerNeverNarrowerAndTheBarFilled) {
  // The last case adds up to exactly UINT64_MAX, the largest total that does not wrap.
  const WidthCase cases[] = {
      {"OneRegion", {1000}},
      {"MbrGapAndOneHugePartition", {1, 2047, 999000000, 952}},
      {"EqualRegions", {8, 8, 8, 8}},
      {"EdgeOfSixtyFourBits", {1, UINT64_MAX - 1}},
  };
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> w = RegionWidths(c.sectors, 1000, 6);
    ASSERT_EQ(w.size(), c.sectors.size());
    // The sum can equal the bar only because the minimum widths fit in it: at most 4 regions of 6
    // pixels, 24 of 1000.
    EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1000, 1e-6);
    for (std::size_t i = 0; i < w.size(); ++i) {
      EXPECT_GE(w[i], 6);
      for (std::size_t j = 0; j < w.size(); ++j)
        if (c.sectors[i] > c.sectors[j]) {
          EXPECT_GE(w[i], w[j]);
        }
    }
  }
}

TEST(RegionWidths, NinetyNinePointNinePercentLeavesTheRestReadable) {
  // A partition of 99.9% of the disk beside its 2048-sector gap: at a
  // linear scale the gap would be one pixel of a thousand.
  const std::vector<double> w = RegionWidths({2048, 2045952}, 1000, 6);
  // With the bar at 1000 and the partition still the wider, the gap must land between 250 and 500
  // pixels.
  EXPECT_GT(w[0], 250);
  EXPECT_GT(w[1], w[0]);
}

TEST(RegionWidths, TooManyRegionsWidenTheBarRatherThanShrinkThem) {
  const std::vector<double> w = RegionWidths(std::vector<std::uint64_t>(500, 1), 1000, 6);
  for (double x : w) EXPECT_GE(x, 6);
  // 500 regions of 6 pixels need 3000, three times the width asked for, so here the minimum wins
  // over the bar.
  EXPECT_GE(std::accumulate(w.begin(), w.end(), 0.0), 500 * 6);
}

// No markup, no control character and no raw quote survives.
void ExpectInert(const std::string& svgText) {
  // The ampersand is not in this list because the entities that replace the other characters begin
  // with one.
  for (char c : std::string("<>\"'")) EXPECT_EQ(svgText.find(c), std::string::npos) << c;
  // Stepping by whole units judges a letter by its code point. In D0 94, a Cyrillic letter, the
  // second byte taken alone would look like a C1 control.
  for (std::size_t i = 0; i < svgText.size(); i += NextUnit(svgText, i).length) {
    const TextUnit u = NextUnit(svgText, i);
    EXPECT_TRUE(u.utf8) << i;
    EXPECT_FALSE(IsHiddenCodePoint(u.value)) << i;
  }
}

TEST(SvgText, MarkupQuotesAndControlsAreInert) {
  // Input is raw text, so an entity already in it is escaped again: "&amp;" gives "&amp;amp;". The
  // Nul case passes its length, as the literal would otherwise end at the zero byte.
  const struct {
    const char* name;
    std::string text, expected;
  } cases[] = {
      {"Script", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"Quotes", "a\"b'c", "a&quot;b&#39;c"},
      {"Ampersand", "&amp;", "&amp;amp;"},
      {"CdataEnd", "]]>", "]]&gt;"},
      {"Escape", "\x1B[2Jx", "\\x1B[2Jx"},
      {"Nul", std::string("a\0b", 3), "a\\x00b"},
      {"NotUtf8", "\xFF<", "\\xFF&lt;"},
      {"Noncharacter", "a\xEF\xBF\xBE", "a\\xEF\\xBF\\xBE"},
      {"Cyrillic", "\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA", "\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = SvgText(c.text);
    EXPECT_EQ(out, c.expected);
    ExpectInert(out);
  }
}

VolumeRow FatRow(std::uint64_t start, std::uint64_t sectors, const std::string& label,
                 Origin origin) {
  VolumeRow row;
  row.origin = origin;
  row.facts.start = start;
  row.facts.created = true;
  row.facts.type = VolumeType::VT_FAT16;
  row.facts.totalSectors = sectors;
  row.facts.bytesPerSector = 512;
  row.label = label;
  return row;
}

// The layout keeps its default; a test that wants a partition table sets the kind itself.
DiskReport Disk(std::uint64_t sectors) {
  DiskReport report;
  report.image = "disk.img";
  report.sectorSize = 512;
  report.deviceSectors = sectors;
  report.sizeBytes = sectors * 512;
  return report;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character on, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST(DiskPicture, HostileLabelIsTextNotMarkup) {
  DiskReport report = Disk(100000);
  report.image = "<img src=x onerror=alert(1)>.img";
  report.rows.push_back(
      FatRow(2048, 8192, "<script>\"'\x1B]0;x\x07</script>", Origin::kScan));
  report.rows.back().warnings.push_back("<b>bold</b>");
  const std::string svg = DiskPicture(report);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find("<img"), std::string::npos);
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
  // The searches above would also pass if the label were dropped; this one shows that it is drawn,
  // in escaped form.
  EXPECT_NE(svg.find("&lt;script&gt;&quot;&#39;\\x1B]0;x\\x07&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(svg.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos);
  // The unsigned type matters: where char is signed, a UTF-8 byte such as D0 would be negative and
  // fail the comparison.
  for (unsigned char c : svg) EXPECT_TRUE(c >= 0x20 || c == '\n') << int(c);
}

TEST(DiskPicture, OneSectorPartitionBesideAHugeOneIsDrawnWide) {
  DiskReport report = Disk(2000000);
  report.layout.kind = TableKind::kMbr;
  report.layout.structures.push_back({0, 1, "MBR"});
  Partition tiny;
  tiny.number = 1;
  tiny.start = 1;
  tiny.sectors = 1;
  Partition huge;
  huge.number = 2;
  huge.start = 2;
  huge.sectors = 1999998;
  report.layout.partitions = {tiny, huge};
  const std::string svg = DiskPicture(report);
  // Every block is at least the minimum width: no width under 6 pixels.
  for (std::size_t at = svg.find("width=\""); at != std::string::npos;
       at = svg.find("width=\"", at + 1)) {
    // The search also hits stroke-width, whose values are line thicknesses and may be under 6.
    // Both "stroke-" and the text searched for are seven characters long, hence the two sevens.
    if (svg.compare(at - 7, 7, "stroke-") == 0) continue;
    EXPECT_GE(std::stod(svg.substr(at + 7)), 6.0) << svg.substr(at, 20);
  }
  EXPECT_NE(svg.find("partition 1, start 1, 512 B (1 sector)"), std::string::npos);
  EXPECT_NE(svg.find("The scale is not linear"), std::string::npos);
}

TEST(DiskPicture, PartitionPastTheEndIsShadedAndItsWarningListed) {
  DiskReport report = Disk(1000);
  Partition p;
  p.number = 1;
  p.start = 500;
  // Sectors 500 to 1499 on a disk of 1000, so half of the partition lies past the end.
  p.sectors = 1000;
  p.warnings.push_back("partition 1 at sector 500 reaches past the end of the device");
  report.layout.kind = TableKind::kMbr;
  report.layout.partitions = {p};
  const std::string svg = DiskPicture(report);
  EXPECT_NE(svg.find("past the end"), std::string::npos);
  EXPECT_NE(svg.find("! block 1: partition 1 at sector 500 reaches past"), std::string::npos);
  EXPECT_EQ(Count(svg, "<circle"), 1u);
}

TEST(DiskPicture, EveryHitDrawnUpToTheCapAndTheRestCounted) {
  DiskReport report = Disk(20000);
  // One row for each sector from 0 to 9999. The cap has to stay below 10000 for a remainder to be
  // reported.
  for (std::uint64_t s = 0; s < 10000; ++s) report.rows.push_back(FatRow(s, 1, "", Origin::kScan));
  const std::string svg = DiskPicture(report);
  EXPECT_EQ(Count(svg, "<g>"), kMaxPictureItems);
  EXPECT_NE(svg.find(std::to_string(10000 - kMaxPictureItems) + " more not drawn"),
            std::string::npos);
}

TEST(DiskPicture, VolumeWithoutASizeSpansItsPartitionAndCopiesAreMarked) {
  DiskReport report = Disk(100000);
  Partition p;
  p.number = 1;
  p.start = 2048;
  p.sectors = 40000;
  report.layout.kind = TableKind::kMbr;
  report.layout.partitions = {p};
  // totalSectors is left unset, so the size is unknown and only the partition, sectors 2048 to
  // 42047, can give the volume an extent.
  VolumeRow udf;
  udf.origin = Origin::kPartition;
  udf.partition = p;
  udf.facts.start = 2048;
  udf.facts.created = true;
  udf.facts.type = VolumeType::VT_UDF;
  VolumeRow copy = FatRow(50000, 100, "", Origin::kScan);
  // copyOf holds the start sector of the volume repeated, not a row index; 2048 is where the UDF
  // volume begins.
  copy.copyOf = 2048;
  report.rows = {udf, copy};
  const std::string svg = DiskPicture(report);
  EXPECT_NE(svg.find("UDF, start 2048, size not known, partition 1"), std::string::npos);
  EXPECT_NE(svg.find("copy of the volume at 2048, at sector 50000"), std::string::npos);
  EXPECT_EQ(Count(svg, "<path"), 1u);
  // The partition and the volume in it have the same colour, the UDF one.
  EXPECT_EQ(Count(svg, "fill=\"#f4a6c6\" stroke=\"#333333\" stroke-width=\"0.6\""), 3u);
}

}  // namespace
}  // namespace fatprobe
