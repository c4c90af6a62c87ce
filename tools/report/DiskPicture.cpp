/*
 * Draws a disk report as one SVG string. The report is first flattened into blocks with a start
 * and an end and into marks with a single sector; the starts and ends then become the cuts of a
 * scale that turns sectors into x positions. Elements are appended in painting order, so a later
 * one lies over an earlier one. Blocks and then marks are numbered by their place in the collected
 * lists, and the picture, the key and the warnings all rely on that same order.
 */
#include "DiskPicture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "HumanSize.h"
#include "SafeText.h"

namespace fatprobe {

namespace {

constexpr double kMargin = 20;
constexpr double kBarWidth = 1160;
constexpr double kMinRegionWidth = 6;
constexpr double kBarTop = 70;
constexpr double kTierHeight = 50;  // the table's tier, then the volumes' tier
// An estimate that decides whether a text fits its block; it has to change together with the font
// size in kFont.
constexpr double kCharWidth = 7.3;  // of the 12px monospace text
constexpr double kLineHeight = 16;

const char* const kFont = "font-family=\"monospace\" font-size=\"12\"";

std::string Decimal(std::uint64_t v) { return std::to_string(v); }

std::string Fixed(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Compares with the room left before adding, so the sum cannot wrap: UINT64_MAX - 1 plus 5 gives
// UINT64_MAX.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Characters of `text` as drawn (UTF-8 sequences count one each).
std::size_t Characters(std::string_view text) {
  // Counts by stepping from unit to unit, so NextUnit must return a length of at least one for the
  // loop to end.
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += NextUnit(text, at).length) ++count;
  return count;
}

double TextWidth(const std::string& text) { return static_cast<double>(Characters(text)) * kCharWidth; }

// The colour of each kind of block.
struct Swatch {
  const char* name;
  const char* fill;
};
constexpr Swatch kSwatches[] = {
    {"FAT12", "#fdc086"},     {"FAT16", "#80b1d3"},     {"FAT32", "#7fc97f"},
    {"BitLocker", "#beaed4"}, {"UDF", "#f4a6c6"},       {"other file system", "#ffed6f"},
    {"unknown", "#cccccc"},   {"table structure", "#444444"},
};

// The match is by exact spelling, so a kind that has no swatch of the same name is drawn in the
// grey of "unknown".
const char* FillOf(const std::string& kind) {
  for (const Swatch& s : kSwatches)
    if (kind == s.name) return s.fill;
  return "#cccccc";
}

enum class Tier { kTable, kVolumes };

// One thing drawn on the bar: a partition, a table structure or a volume.
struct Item {
  Tier tier = Tier::kTable;
  std::uint64_t start = 0, end = 0;  // device sectors, end exclusive
  std::string kind;                  // a swatch's name
  std::string label;                 // drawn on the block when it fits
  std::string detail;                // the key's line
  std::vector<std::string> warnings;
  // Such a block is drawn with white ink and shows its number alone, never a label.
  bool structure = false;
  // False when the block's extent was borrowed from its partition or set to one sector; the block
  // then reads "size ?" in place of a size.
  bool sizeKnown = true;
};

// A mark above the bar: a copy of a volume.
struct Mark {
  std::uint64_t sector = 0;
  std::string kind;
  std::string detail;
};

// Converts a count in the volume's own sectors to device sectors, going through bytes and rounding
// up. A volume of 1001 sectors of 512 bytes on a device with 4096-byte sectors is 512512 bytes,
// which is 125 whole sectors and 512 bytes more, so 126.
std::uint64_t VolumeSectors(const VolumeFacts& f, std::uint32_t deviceSectorSize) {
  const std::uint64_t unit = f.bytesPerSector != 0 ? f.bytesPerSector : deviceSectorSize;
  const std::uint64_t size = deviceSectorSize != 0 ? deviceSectorSize : 512;
  // Checked before multiplying, because the byte count would wrap; the answer is then the most
  // device sectors whose bytes fit in 64 bits.
  if (f.totalSectors > UINT64_MAX / unit) return UINT64_MAX / size;
  const std::uint64_t bytes = f.totalSectors * unit;
  return bytes / size + (bytes % size != 0 ? 1 : 0);
}

// The result is looked up among the swatches, so every type that comes from a neighbour shares one
// colour. TypeText makes the same choice for the reader and keeps the neighbour's own type name.
std::string KindOf(const VolumeRow& row) {
  if (row.facts.Found()) return VolumeTypeName(row.facts.type);
  if (row.neighbour) return "other file system";
  return "unknown";
}

std::string TypeText(const VolumeRow& row) {
  if (row.facts.Found()) return VolumeTypeName(row.facts.type);
  if (row.neighbour) return row.neighbour->type + " (libblkid)";
  return "unknown";
}

std::string LabelOf(const VolumeRow& row) {
  if (row.facts.Found()) return row.label;
  if (row.neighbour) return row.neighbour->label;
  return "";
}

std::string Where(const VolumeRow& row) {
  switch (row.origin) {
    case Origin::kPartition:
      return row.partition ? "partition " + Decimal(static_cast<std::uint64_t>(row.partition->number))
                           : "partition";
    case Origin::kDisk: return "whole disk";
    case Origin::kStart: return "--start";
    case Origin::kScan: return "found by the scan";
  }
  return "";
}

// sectorSize must not be zero, as it is a divisor here. Only the byte count is capped on overflow;
// the sector count is printed as given.
std::string SectorsText(std::uint64_t start, std::uint64_t sectors, std::uint32_t sectorSize) {
  const std::uint64_t bytes =
      sectors > UINT64_MAX / sectorSize ? UINT64_MAX : sectors * sectorSize;
  return "start " + Decimal(start) + ", " + HumanSize(bytes) + " (" + Decimal(sectors) +
         (sectors == 1 ? " sector)" : " sectors)");
}

struct Collected {
  std::vector<Item> items;
  std::vector<Mark> marks;
  std::size_t left = 0;  // items and marks not drawn
};

Collected Collect(const DiskReport& report) {
  Collected c;
  const std::uint32_t ss = report.sectorSize != 0 ? report.sectorSize : 512;
  // Items and marks share one limit, so whatever comes after it is reached is only counted in
  // left.
  const auto add = [&](Item item) {
    if (c.items.size() + c.marks.size() >= kMaxPictureItems) {
      ++c.left;
      return;
    }
    // An empty extent is widened to one sector so that it gets a region of its own on the scale: a
    // start of 2048 with no sectors ends at 2049.
    if (item.end <= item.start) item.end = SaturatingAdd(item.start, 1);
    c.items.push_back(std::move(item));
  };
  // Structures go in first, then partitions, then rows, so when the limit is reached it is the
  // later rows that are left out, and the numbers in the key follow this order.
  for (const TableStructure& s : report.layout.structures) {
    Item item;
    item.start = s.start;
    item.end = SaturatingAdd(s.start, s.sectors);
    item.kind = "table structure";
    item.structure = true;
    item.detail = s.name + ", " + SectorsText(s.start, s.sectors, ss);
    add(std::move(item));
  }
  // The partition takes the colour of what lies at its start: the last row
  // read at it, found by its number and start in one pass over the rows.
  std::map<std::pair<int, std::uint64_t>, const VolumeRow*> atPartition;
  // Copies and backups are passed over, so that they do not decide a partition's colour. The map
  // keeps pointers into report.rows, which stay valid because the report is not changed here.
  for (const VolumeRow& row : report.rows)
    if (row.origin == Origin::kPartition && row.partition && !row.copyOf && !row.backupOf)
      atPartition[{row.partition->number, row.facts.start}] = &row;
  for (const Partition& p : report.layout.partitions) {
    const auto at = atPartition.find({p.number, p.start});
    const VolumeRow* inside = at == atPartition.end() ? nullptr : at->second;
    Item item;
    item.start = p.start;
    item.end = SaturatingAdd(p.start, p.sectors);
    item.kind = inside ? KindOf(*inside) : "unknown";
    item.label = "partition " + Decimal(static_cast<std::uint64_t>(p.number));
    item.detail = item.label + (p.logical ? " (logical)" : "") +
                  (p.name.empty() ? "" : " \"" + p.name + "\"") + ", " +
                  SectorsText(p.start, p.sectors, ss);
    item.warnings = p.warnings;
    add(std::move(item));
  }
  for (const VolumeRow& row : report.rows) {
    // Marks do not pass through add, so the limit is tested again here.
    if (row.copyOf || row.backupOf) {
      if (c.items.size() + c.marks.size() >= kMaxPictureItems) {
        ++c.left;
        continue;
      }
      Mark mark;
      mark.sector = row.facts.start;
      mark.kind = KindOf(row);
      // backupOf is looked at first, so a row with both fields set is described as a backup.
      mark.detail = (row.backupOf ? "backup boot sector of the volume at " + Decimal(*row.backupOf)
                                  : "copy of the volume at " + Decimal(*row.copyOf)) +
                    ", at sector " + Decimal(row.facts.start) +
                    (row.repeats != 0 ? " and the " + Decimal(row.repeats) + " after it" : "");
      c.marks.push_back(std::move(mark));
      continue;
    }
    // A row with nothing recognised is still drawn if it carries a warning, since the warnings
    // list refers to blocks by number.
    if (!row.facts.Found() && !row.neighbour && row.warnings.empty()) continue;
    Item item;
    item.tier = Tier::kVolumes;
    item.start = row.facts.start;
    std::uint64_t sectors = row.facts.Found() ? VolumeSectors(row.facts, ss) : 0;
    // Rounds down to whole sectors, so a neighbour smaller than one sector counts as having no
    // known size.
    if (!row.facts.Found() && row.neighbour) sectors = row.neighbour->sizeBytes / ss;
    // A volume whose size the module does not give (BitLocker, UDF) is
    // drawn across its partition, and across one sector elsewhere.
    const bool sizeKnown = sectors != 0;
    // Only a volume that begins exactly where its partition does may borrow the partition's
    // length; from any other start that length would run past the partition's end. sizeKnown is
    // already settled, so the key still says the size is not known. With a partition of 204800
    // sectors at 2048, the block ends at 206848.
    if (!sizeKnown && row.partition && row.partition->start == row.facts.start)
      sectors = row.partition->sectors;
    item.end = SaturatingAdd(item.start, std::max<std::uint64_t>(sectors, 1));
    item.kind = KindOf(row);
    const std::string label = LabelOf(row);
    item.label = label.empty() ? TypeText(row) : label;
    item.detail = TypeText(row) + (label.empty() ? "" : " \"" + label + "\"") + ", " +
                  (sizeKnown ? SectorsText(row.facts.start, sectors, ss)
                             : "start " + Decimal(row.facts.start) + ", size not known") +
                  ", " + Where(row) +
                  (row.repeats != 0 ? ", repeated at the " + Decimal(row.repeats) + " sectors after it"
                                    : "");
    item.warnings = row.warnings;
    item.sizeKnown = sizeKnown;
    add(std::move(item));
  }
  return c;
}

// Sectors to x: the bar cut at every start and end, each region as wide as
// RegionWidths makes it, sectors spread evenly within a region.
class Scale {
 public:
  // The cuts must be sorted, distinct and not empty: X reads the first and last of them and
  // divides by the difference between neighbours. xs_ has one entry more than widths_, so three
  // cuts give two widths and three edges.
  Scale(std::vector<std::uint64_t> cuts, double left) : cuts_(std::move(cuts)) {
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i + 1 < cuts_.size(); ++i) sizes.push_back(cuts_[i + 1] - cuts_[i]);
    widths_ = RegionWidths(sizes, kBarWidth, kMinRegionWidth);
    xs_.push_back(left);
    for (double w : widths_) xs_.push_back(xs_.back() + w);
  }
  double X(std::uint64_t sector) const {
    // Sectors outside the cuts are held to the bar's ends, which also guarantees that the search
    // below finds a region with a cut on both sides.
    if (sector <= cuts_.front()) return xs_.front();
    if (sector >= cuts_.back()) return xs_.back();
    // upper_bound gives the first cut beyond the sector, and the one before it opens the region.
    // With cuts 0, 2048 and 10240, sector 6144 gives index 2 less 1, region 1, and lies halfway
    // across it.
    const std::size_t i =
        static_cast<std::size_t>(std::upper_bound(cuts_.begin(), cuts_.end(), sector) - cuts_.begin()) - 1;
    const long double part = static_cast<long double>(sector - cuts_[i]) /
                             static_cast<long double>(cuts_[i + 1] - cuts_[i]);
    return xs_[i] + widths_[i] * static_cast<double>(part);
  }
  double Right() const { return xs_.back(); }
  std::size_t Regions() const { return widths_.size(); }
  std::uint64_t Cut(std::size_t i) const { return cuts_[i]; }

 private:
  std::vector<std::uint64_t> cuts_;
  std::vector<double> widths_;
  std::vector<double> xs_;
};

// fill and extra are written without escaping, so text from the disk must not be passed in them.
// extra follows an attribute directly and has to begin with a space.
void Rect(std::string& out, double x, double y, double w, double h, const std::string& fill,
          const std::string& extra = "") {
  out += "<rect x=\"" + Fixed(x) + "\" y=\"" + Fixed(y) + "\" width=\"" + Fixed(w) +
         "\" height=\"" + Fixed(h) + "\" fill=\"" + fill + "\"" + extra + "/>\n";
}

// Only the text itself goes through SvgText; extra is raw markup, as in Rect. y is the baseline,
// not the top of the letters.
void Text(std::string& out, double x, double y, const std::string& text,
          const std::string& extra = "") {
  out += "<text x=\"" + Fixed(x) + "\" y=\"" + Fixed(y) + "\" " + kFont + extra + ">" +
         SvgText(text) + "</text>\n";
}

void Line(std::string& out, double x1, double y1, double x2, double y2, const char* stroke) {
  out += "<line x1=\"" + Fixed(x1) + "\" y1=\"" + Fixed(y1) + "\" x2=\"" + Fixed(x2) +
         "\" y2=\"" + Fixed(y2) + "\" stroke=\"" + stroke + "\"/>\n";
}

}  // namespace

// Each region gets minWidth, and what is left is shared in proportion to log2(2 + sectors). For
// regions of 2 and 14 sectors, a bar of 100 and a minimum of 10, the logarithms are 2 and 4, the
// share is 80, and the widths come to about 36.7 and 63.3.
std::vector<double> RegionWidths(const std::vector<std::uint64_t>& sectors, double barWidth,
                                 double minWidth) {
  std::vector<double> widths;
  if (sectors.empty()) return widths;
  const double n = static_cast<double>(sectors.size());
  // Minimum widths may take at most half the bar. With a bar of 1160 and a minimum of 6 it starts
  // to grow at 97 regions, to 1164.
  const double bar = std::max(barWidth, 2 * n * minWidth);
  double sum = 0;
  // Adding 2 keeps each logarithm at 1 or more, so the sum used as a divisor is not zero even if a
  // region has no sectors.
  for (std::uint64_t s : sectors) sum += std::log2(2.0 + static_cast<double>(s));
  const double share = bar - n * minWidth;
  for (std::uint64_t s : sectors)
    widths.push_back(minWidth + share * std::log2(2.0 + static_cast<double>(s)) / sum);
  return widths;
}

std::string SvgText(std::string_view text) {
  const std::string safe = EscapeText(text);
  std::string out;
  out.reserve(safe.size());
  for (std::size_t at = 0; at < safe.size();) {
    const TextUnit unit = NextUnit(safe, at);
    // These two are well-formed UTF-8 but not allowed in XML, so their three bytes are spelled out
    // as visible text; the doubled backslashes put a single one in the output.
    if (unit.utf8 && (unit.value == 0xFFFE || unit.value == 0xFFFF)) {
      out += unit.value == 0xFFFE ? "\\xEF\\xBF\\xBE" : "\\xEF\\xBF\\xBF";
    } else if (unit.length == 1) {
      switch (safe[at]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += safe[at];
      }
    } else {
      // A longer UTF-8 sequence contains no ASCII byte, so there is no markup character in it to
      // replace and it can be copied whole.
      out.append(safe, at, unit.length);
    }
    at += unit.length;
  }
  return out;
}

std::string DiskPicture(const DiskReport& report) {
  const Collected c = Collect(report);
  const std::uint32_t ss = report.sectorSize != 0 ? report.sectorSize : 512;

  // The bar reaches the device's end, or the furthest end of anything that
  // reaches past it (that part shaded).
  std::uint64_t end = std::max<std::uint64_t>(report.deviceSectors, 1);
  // Both ends of the device are cuts even if no item touches them, so free space before the first
  // item or after the last has its own region, and the shading past the end begins exactly on a
  // cut.
  std::vector<std::uint64_t> cuts = {0, report.deviceSectors};
  for (const Item& item : c.items) {
    cuts.push_back(item.start);
    cuts.push_back(item.end);
    end = std::max(end, item.end);
  }
  // Marks can lengthen the bar but add no cuts of their own, so a mark inside a region is placed
  // in proportion within it.
  for (const Mark& m : c.marks) end = std::max(end, SaturatingAdd(m.sector, 1));
  cuts.push_back(end);
  std::sort(cuts.begin(), cuts.end());
  // Adjacent items share an edge, and a cut kept twice would make a region of zero sectors that
  // still takes up the minimum width.
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  const Scale scale(cuts, kMargin);

  // The key: one numbered line per item and mark, then the warnings.
  std::vector<std::string> key;
  std::vector<std::string> warnings;
  for (const std::string& w : report.warnings) warnings.push_back("disk: " + w);
  for (const std::string& w : report.layout.warnings) warnings.push_back("table: " + w);
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    key.push_back(c.items[i].detail);
    for (const std::string& w : c.items[i].warnings)
      warnings.push_back("block " + Decimal(i + 1) + ": " + w);
  }
  for (std::size_t i = 0; i < c.marks.size(); ++i)
    key.push_back(c.marks[i].detail);

  // Taken from the scale rather than from kBarWidth, because many regions can make the bar wider
  // than that.
  const double width = scale.Right() + kMargin;
  const double barBottom = kBarTop + 2 * kTierHeight;
  const double calloutTop = barBottom + 6;
  // Leaves room for the three rows of numbers under the bar: 176 + 48 + 20 puts the legend at 244.
  const double keyTop = calloutTop + 3 * kLineHeight + 20;
  // The 4 stands for the legend, its two notes and the gap after them, the 2 for the warnings'
  // heading and gap. Anything added to the text below must be counted here too, or it falls
  // outside the picture.
  const std::size_t keyLines = key.size() + (c.left != 0 ? 1 : 0) + 4 +
                               (warnings.empty() ? 0 : warnings.size() + 2);
  const double height = keyTop + static_cast<double>(keyLines) * kLineHeight + 30;

  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Fixed(width) + "\" height=\"" +
         Fixed(height) + "\" viewBox=\"0 0 " + Fixed(width) + " " + Fixed(height) + "\">\n";
  // The hatching that the bar refers to as url(#free); the two names must agree.
  out += "<defs><pattern id=\"free\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" "
         "patternTransform=\"rotate(45)\"><rect width=\"8\" height=\"8\" fill=\"#ffffff\"/>"
         "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"8\" stroke=\"#dddddd\" stroke-width=\"3\"/>"
         "</pattern></defs>\n";
  Rect(out, 0, 0, width, height, "#ffffff");
  const std::string name = report.demo ? "demo disk" : report.image;
  const std::string table = report.layout.kind == TableKind::kNone
                                ? "no partition table"
                                : std::string(TableKindName(report.layout.kind)) + " partition table";
  Text(out, kMargin, 22,
       name + ": " + HumanSize(report.sizeBytes) + ", " + Decimal(report.deviceSectors) +
           " sectors of " + Decimal(ss) + " bytes, " + table +
           (report.scanned ? ", scanned " + Decimal(report.scanFirst) + "-" +
                                 Decimal(report.scanLast)
                           : ""),
       " font-weight=\"bold\"");

  // The bar: free space hatched, past the device's end shaded.
  Rect(out, kMargin, kBarTop, scale.Right() - kMargin, 2 * kTierHeight, "url(#free)",
       " stroke=\"#888888\"");
  if (end > report.deviceSectors) {
    const double x = scale.X(report.deviceSectors);
    Rect(out, x, kBarTop, scale.Right() - x, 2 * kTierHeight, "#f4cccc");
    Text(out, x + 2, kBarTop - 4, "past the end", " fill=\"#990000\"");
  }
  Text(out, kMargin - 14, kBarTop + 24, "T", " fill=\"#666666\"");
  Text(out, kMargin - 14, kBarTop + kTierHeight + 24, "V", " fill=\"#666666\"");

  // Free regions wide enough to say so: those no item covers.
  for (std::size_t r = 0; r < scale.Regions(); ++r) {
    const std::uint64_t a = scale.Cut(r), b = scale.Cut(r + 1);
    // Regions come in ascending order, so the first one at or beyond the device's end finishes the
    // loop.
    if (a >= report.deviceSectors) break;
    bool covered = false;
    // Every start and end of an item is a cut, so an item covers a region whole or not at all, and
    // comparing the two edges is enough. An item in either half of the bar counts.
    for (const Item& item : c.items) covered = covered || (item.start <= a && item.end >= b);
    const std::string text = "free " + HumanSize((b - a) * static_cast<std::uint64_t>(ss));
    const double x = scale.X(a), w = scale.X(b) - x;
    if (!covered && w > TextWidth(text) + 6)
      Text(out, x + 3, kBarTop + kTierHeight + 4, text, " fill=\"#555555\"");
  }

  // The blocks, numbered as the key is; a number that does not fit on its
  // block goes below the bar with a leader line, in the first of three
  // rows where it does not cover another.
  std::vector<double> rowRight(3, -1e9);
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    const Item& item = c.items[i];
    const double x = scale.X(item.start);
    // At least one unit wide, so that the block stays visible whatever the scale yields.
    const double w = std::max(scale.X(item.end) - x, 1.0);
    const double y = kBarTop + (item.tier == Tier::kVolumes ? kTierHeight : 0);
    const std::string number = Decimal(i + 1);
    // The title is what a viewer shows as a tooltip for the whole group, so a block too narrow for
    // its label can still be identified.
    out += "<g><title>" + SvgText(number + ". " + item.detail) + "</title>\n";
    Rect(out, x, y, w, kTierHeight, FillOf(item.kind), " stroke=\"#333333\" stroke-width=\"0.6\"");
    const char* ink = item.structure ? " fill=\"#ffffff\"" : " fill=\"#000000\"";
    const std::string line1 = number + " " + item.label;
    // The sector count is capped before multiplying, so the byte size cannot wrap.
    const std::string size = item.sizeKnown ? HumanSize(std::min<std::uint64_t>(
                                                  item.end - item.start, UINT64_MAX / ss) * ss)
                                            : "size ?";
    const std::string at = "@" + Decimal(item.start);
    // The size and the start are written only under a label that fits, each if it fits as well. "2
    // partition 1" has 13 characters, 94.9 wide, so its block must be wider than 100.9.
    if (!item.structure && w > TextWidth(line1) + 6) {
      Text(out, x + 3, y + 15, line1, ink);
      if (w > TextWidth(size) + 6) Text(out, x + 3, y + 30, size, ink);
      if (w > TextWidth(at) + 6) Text(out, x + 3, y + 45, at, ink);
    } else if (w > TextWidth(number) + 4) {
      Text(out, x + 2, y + 30, number, ink);
    } else {
      const double cx = x + w / 2;
      // rowRight holds where the last number of each row ends, plus a gap of 4. After "12" is
      // centred at 100 it holds 118.6, so a number centred at 106 moves to the second row. The
      // third row takes whatever the first two do not.
      std::size_t row = 0;
      while (row + 1 < rowRight.size() && rowRight[row] > cx) ++row;
      const double ty = calloutTop + kLineHeight * static_cast<double>(row + 1);
      Line(out, cx, y + kTierHeight, cx, ty - 11, "#555555");
      Text(out, cx - TextWidth(number) / 2, ty, number);
      rowRight[row] = cx + TextWidth(number) + 4;
    }
    // The circle sits above the bar for blocks of both halves; its text is in the warnings list
    // under the block's number.
    if (!item.warnings.empty()) {
      out += "<circle cx=\"" + Fixed(x + w / 2) + "\" cy=\"" + Fixed(kBarTop - 12) +
             "\" r=\"7\" fill=\"#cc0000\"/>\n";
      Text(out, x + w / 2 - 3, kBarTop - 8, "!", " fill=\"#ffffff\" font-weight=\"bold\"");
    }
    out += "</g>\n";
  }
  // Copies: a triangle above the bar pointing at their sector.
  for (std::size_t i = 0; i < c.marks.size(); ++i) {
    const double x = scale.X(c.marks[i].sector);
    // Marks are numbered on from the items, as the key is: after five items the first mark is 6.
    out += "<g><title>" + SvgText(Decimal(c.items.size() + i + 1) + ". " + c.marks[i].detail) +
           "</title><path d=\"M" + Fixed(x - 5) + " " + Fixed(kBarTop - 30) + " L" + Fixed(x + 5) +
           " " + Fixed(kBarTop - 30) + " L" + Fixed(x) + " " + Fixed(kBarTop - 20) +
           " Z\" fill=\"" + FillOf(c.marks[i].kind) + "\" stroke=\"#333333\"/>\n";
    Text(out, x + 7, kBarTop - 21, Decimal(c.items.size() + i + 1));
    out += "</g>\n";
  }

  // The legend, the key and the warnings.
  double y = keyTop;
  double lx = kMargin;
  for (const Swatch& s : kSwatches) {
    Rect(out, lx, y - 10, 12, 12, s.fill, " stroke=\"#333333\" stroke-width=\"0.6\"");
    Text(out, lx + 16, y, s.name);
    // Moves past the square, the name and a gap: "FAT12" takes 16 + 36.5 + 14, so the next swatch
    // starts at 86.5.
    lx += 16 + TextWidth(s.name) + 14;
  }
  y += kLineHeight;
  Text(out, kMargin, y,
       "T: the partition table, V: the volumes found; hatched: free; triangle: a copy; "
       "red circle: a warning.", " fill=\"#444444\"");
  y += kLineHeight;
  Text(out, kMargin, y,
       "The scale is not linear: widths grow with the logarithm of each region's size.",
       " fill=\"#444444\"");
  y += kLineHeight * 1.5;
  // Items were put in the key before marks, so i + 1 is the number drawn in the picture.
  for (std::size_t i = 0; i < key.size(); ++i, y += kLineHeight)
    Text(out, kMargin, y, Decimal(i + 1) + ". " + key[i]);
  if (c.left != 0) {
    Text(out, kMargin, y, Decimal(c.left) + " more not drawn: fatprobe --json lists them all");
    y += kLineHeight;
  }
  if (!warnings.empty()) {
    y += kLineHeight / 2;
    Text(out, kMargin, y, "Warnings", " font-weight=\"bold\" fill=\"#cc0000\"");
    y += kLineHeight;
    for (const std::string& w : warnings) {
      Text(out, kMargin, y, "! " + w, " fill=\"#cc0000\"");
      y += kLineHeight;
    }
  }
  out += "</svg>\n";
  return out;
}

}  // namespace fatprobe
