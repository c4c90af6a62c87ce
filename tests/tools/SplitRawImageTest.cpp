// Split raw images: which numbered files make one image, and reads that
// cross from one segment into the next.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "formats/SplitRawImage.h"

namespace fatprobe {
namespace {

namespace fs = std::filesystem;

// A fresh folder of files, removed with everything in it.
class Folder {
 public:
  Folder() {
    path_ =
        fs::temp_directory_path() / ("fatprobe-split-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  // A file whose byte at image offset `base + i` is ByteAt(base + i).
  std::string Add(const std::string& name, std::size_t bytes, std::size_t base = 0) {
    const fs::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(ByteAt(base + i)));
    return file.string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  static std::uint8_t ByteAt(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); }

 private:
  fs::path path_;
};

struct File {
  const char* name;
  std::size_t bytes;
};

struct PlanCase {
  const char* name;
  std::vector<File> files;
  const char* given;
  std::size_t segments;  // 0: not read as a split image
  const char* warning;   // a part of the warning, or "" for none
};

const PlanCase kPlans[] = {
    {"two_digits_from_00", {{"d.00", 1024}, {"d.01", 1024}, {"d.02", 512}}, "d.00", 3, ""},
    {"three_digits_from_000", {{"d.000", 1024}, {"d.001", 1024}}, "d.000", 2, ""},
    {"three_digits_from_001", {{"d.001", 1024}, {"d.002", 1024}, {"d.003", 1}}, "d.001", 3, ""},
    {"four_digits", {{"d.0000", 512}, {"d.0001", 512}}, "d.0000", 2, ""},
    {"one_file_alone", {{"d.001", 1024}}, "d.001", 0, ""},
    {"a_name_without_digits", {{"d.img", 1024}, {"d.img1", 1024}}, "d.img", 0, ""},
    {"one_digit_is_no_segment", {{"d.0", 1024}, {"d.1", 1024}}, "d.0", 0, ""},
    {"five_digits_is_no_segment", {{"d.00000", 1024}, {"d.00001", 1024}}, "d.00000", 0, ""},
    {"widths_are_not_mixed", {{"d.00", 1024}, {"d.001", 1024}}, "d.00", 0, ""},
    // A number of another width after the run is another file, no gap.
    {"another_width_after_the_run", {{"d.00", 1024}, {"d.01", 512}, {"d.005", 1024}}, "d.00", 2,
     ""},
    {"a_later_segment",
     {{"d.00", 1024}, {"d.01", 1024}, {"d.02", 1024}},
     "d.02",
     0,
     "'d.02' looks like a later segment of a split image; reading it alone (name 'd.00' to "
     "read every segment)"},
    {"001_beside_000", {{"d.000", 1024}, {"d.001", 1024}}, "d.001", 0, "name 'd.000'"},
    {"a_later_segment_of_a_set_from_01",
     {{"d.01", 1024}, {"d.02", 1024}, {"d.03", 1024}},
     "d.02",
     0,
     "name 'd.01'"},
    {"a_gap",
     {{"d.00", 1024}, {"d.01", 1024}, {"d.03", 1024}},
     "d.00",
     0,
     "segment 'd.02' is missing and 'd.03' exists"},
    {"a_short_middle_segment",
     {{"d.00", 1024}, {"d.01", 512}, {"d.02", 1024}},
     "d.00",
     0,
     "'d.01' holds 512 bytes"},
    {"a_larger_last_segment", {{"d.00", 1024}, {"d.01", 2048}}, "d.00", 0, "more than"},
    {"an_empty_last_segment", {{"d.00", 1024}, {"d.01", 0}}, "d.00", 0, "is empty"},
    {"an_empty_first_segment", {{"d.00", 0}, {"d.01", 0}}, "d.00", 0, "it is empty"},
    // Removed after it was opened: the segments after it are no image.
    {"the_given_file_gone", {{"d.01", 1024}, {"d.02", 1024}}, "d.00", 0, ""},
    // Parts named without a dot, as `split -d disk.img disk_` (or `disk`) names them.
    {"underscore_from_00", {{"d_00", 1024}, {"d_01", 1024}, {"d_02", 512}}, "d_00", 3, ""},
    {"bare_digits_from_00", {{"d00", 1024}, {"d01", 1024}}, "d00", 2, ""},
    {"underscore_three_digits", {{"d_000", 1024}, {"d_001", 1024}}, "d_000", 2, ""},
    {"dotless_later_segment", {{"d_00", 1024}, {"d_01", 1024}, {"d_02", 1024}}, "d_02", 0,
     "name 'd_00'"},
    // Names that merely end in digits stay one file, quietly.
    {"digits_without_a_next_part", {{"holiday01", 1024}, {"holiday.img", 1024}}, "holiday01", 0,
     ""},
    {"a_year_is_no_first_segment", {{"report2023", 1024}, {"report2024", 1024}}, "report2023", 0,
     ""},
    {"digits_alone_are_no_segment", {{"00", 1024}, {"01", 1024}}, "00", 0, ""},
    {"a_dot_and_digits_alone_are_no_segment", {{".00", 1024}, {".01", 1024}}, ".00", 0, ""},
};

class SplitPlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(SplitPlans, TakeOnlyWholeConsistentRuns) {
  const PlanCase& c = GetParam();
  Folder folder;
  for (const File& f : c.files) folder.Add(f.name, f.bytes);
  const SplitRawPlan plan = FindSplitRawSegments(folder.Path(c.given));
  EXPECT_EQ(plan.segments.size(), c.segments);
  if (*c.warning == '\0')
    EXPECT_EQ(plan.warning, "");
  else
    EXPECT_NE(plan.warning.find(c.warning), std::string::npos) << plan.warning;
}

INSTANTIATE_TEST_SUITE_P(SplitRaw, SplitPlans, ::testing::ValuesIn(kPlans),
                         [](const auto& info) { return std::string(info.param.name); });

// Two digits number 100 segments, .00 to .99; a .100 beside them has a
// width of its own and is not the 101st.
TEST(SplitPlansOfEveryNumber, TwoDigitsHoldAHundredSegments) {
  Folder folder;
  for (int n = 0; n < 100; ++n) {
    char name[8];
    std::snprintf(name, sizeof name, "d.%02d", n);
    folder.Add(name, n == 99 ? 1 : 512);
  }
  folder.Add("d.100", 512);
  const SplitRawPlan plan = FindSplitRawSegments(folder.Path("d.00"));
  EXPECT_EQ(plan.warning, "");
  ASSERT_EQ(plan.segments.size(), 100u);
  EXPECT_EQ(fs::path(plan.segments.back()).filename(), "d.99");
}

TEST(SplitRawDevice, ReadsAcrossSegmentsAsOneDisk) {
  Folder folder;
  // 2.5 sectors per segment, so sectors straddle the joins; 3 segments.
  constexpr std::size_t kSegment = 1280, kLast = 1024;
  const std::vector<std::string> segments = {folder.Add("d.00", kSegment, 0),
                                             folder.Add("d.01", kSegment, kSegment),
                                             folder.Add("d.02", kLast, 2 * kSegment)};
  ASSERT_EQ(FindSplitRawSegments(segments[0]).segments, segments);
  OpenResult opened = OpenSplitRawImage(segments, 0);
  ASSERT_TRUE(opened.device) << opened.reason;
  HostDevice& device = *opened.device;
  EXPECT_EQ(device.SizeBytes(), 2 * kSegment + kLast);
  EXPECT_EQ(device.SectorSize(), 512u);
  EXPECT_EQ(opened.note, "reading 3 segments as one image ('d.00' to 'd.02')");

  std::vector<std::uint8_t> all(device.SectorCount() * 512);
  ASSERT_TRUE(device.ReadDeviceSectors(0, device.SectorCount(), all.data()));
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], Folder::ByteAt(i)) << "byte " << i;
  std::vector<std::uint8_t> one(512, 0xee);
  ASSERT_TRUE(device.ReadDeviceSectors(4, 1, one.data()));  // bytes 2048..2559: segments 2 and 3
  EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin() + 2048));
  EXPECT_FALSE(device.ReadDeviceSectors(device.SectorCount(), 1, one.data()));
}

TEST(SplitRawDevice, ASegmentThatCannotBeOpenedIsNamed) {
  Folder folder;
  const std::vector<std::string> segments = {folder.Add("d.00", 1024),
                                             folder.Add("d.01", 1024) + ".gone"};
  const OpenResult opened = OpenSplitRawImage(segments, 0);
  EXPECT_FALSE(opened.device);
  EXPECT_NE(opened.reason.find("d.01.gone"), std::string::npos) << opened.reason;
}

}  // namespace
}  // namespace fatprobe
