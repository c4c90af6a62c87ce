// Naming the segments of an EWF set, and the one missing from a set whose
// later segments lie beside the run libewf finds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/EwfSegments.h"

namespace fatprobe {
namespace {

TEST(EwfSegments, NamesFollowTheSetsNumbering) {
  struct Row {
    const char* first;
    std::uint32_t number;
    const char* name;
  } rows[] = {
      {"d/disk.E01", 1, "d/disk.E01"},   {"d/disk.E01", 2, "d/disk.E02"},
      {"d/disk.E01", 99, "d/disk.E99"},  {"d/disk.E01", 100, "d/disk.EAA"},
      {"d/disk.E01", 101, "d/disk.EAB"}, {"d/disk.E01", 775, "d/disk.EZZ"},
      {"d/disk.E01", 776, "d/disk.FAA"}, {"disk.e01", 100, "disk.eaa"},
      {"disk.Ex01", 12, "disk.Ex12"},    {"disk.Ex01", 100, "disk.ExAA"},
      {"disk.E01", 0, ""},               {"disk.E02", 3, ""},
      {"disk.img", 2, ""},               {"disk.E01", 99 + 22 * 676, "disk.ZZZ"},  // the last
      {"disk.E01", 100 + 22 * 676, ""},  // past ZZZ
  };
  for (const Row& row : rows)
    EXPECT_EQ(EwfSegmentName(row.first, row.number), row.name)
        << row.first << " segment " << row.number;
}

TEST(EwfSegments, AMissingSegmentIsNamed) {
  const std::vector<std::string> folder = {"disk.E01", "disk.E03", "disk.E04", "other.E09",
                                           "disk.img", "disk.E4", "disk.e07", "disk.~AA"};
  EXPECT_EQ(MissingEwfSegment("images/disk.E01", 1, folder),
            "'disk.E02' is missing: the set has at least 4 segments ('disk.E01' to 'disk.E04')");
  // The whole run found, or the set's other files all before its end.
  EXPECT_EQ(MissingEwfSegment("images/disk.E01", 4, folder), "");
  EXPECT_EQ(MissingEwfSegment("disk.E01", 1, {"disk.E01"}), "");
  EXPECT_EQ(MissingEwfSegment("disk.raw", 1, folder), "");
  EXPECT_EQ(MissingEwfSegment("disk.E01", 99, {"disk.EAB"}),
            "'disk.EAA' is missing: the set has at least 101 segments ('disk.E01' to 'disk.EAB')");
}

}  // namespace
}  // namespace fatprobe
