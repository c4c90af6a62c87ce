#include "formats/SplitRawImage.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fatprobe {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMinDigits = 2;
constexpr std::size_t kMaxDigits = 4;

// "disk." and the number and width of its digits, of a segment-like name.
struct SegmentName {
  std::string stem;  // everything before the digits, the dot included
  std::uint32_t number = 0;
  std::size_t digits = 0;
};

bool ParseSegmentName(const std::string& name, SegmentName& out) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::size_t digits = name.size() - dot - 1;
  if (digits < kMinDigits || digits > kMaxDigits) return false;
  std::uint32_t number = 0;
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    number = number * 10 + static_cast<std::uint32_t>(name[i] - '0');
  }
  out.stem = name.substr(0, dot + 1);
  out.number = number;
  out.digits = digits;
  return true;
}

std::string SegmentFileName(const SegmentName& name, std::uint32_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < name.digits) digits.insert(0, name.digits - digits.size(), '0');
  return name.stem + digits;
}

// The folder as the file system holds it.
class FileSystemFolder final : public SegmentFolder {
 public:
  bool IsFile(const std::string& path) override {
    std::error_code error;
    return fs::is_regular_file(path, error);
  }
  std::uint64_t FileSize(const std::string& path) override {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::uint64_t>(size);
  }
  void ForEachName(const std::string& folder,
                   const std::function<void(const std::string&)>& visit) override {
    std::error_code error;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), error), end;
         !error && it != end; it.increment(error))
      visit(it->path().filename().string());
  }
};

// The highest number among the files beside the segments named like them.
std::uint32_t HighestSibling(SegmentFolder& files, const fs::path& folder,
                             const SegmentName& name) {
  std::uint32_t highest = 0;
  files.ForEachName(folder.string(), [&](const std::string& entry) {
    SegmentName other;
    if (ParseSegmentName(entry, other) && other.stem == name.stem && other.digits == name.digits)
      highest = std::max(highest, other.number);
  });
  return highest;
}

// One device over the segments in order; every segment but the last holds
// `segmentSize` bytes.
class SplitRawDevice final : public HostDevice {
 public:
  SplitRawDevice(std::vector<std::unique_ptr<HostDevice>> segments, std::uint64_t segmentSize,
                 std::uint64_t size, std::uint32_t sectorSize)
      : HostDevice(size, sectorSize), segments_(std::move(segments)), segmentSize_(segmentSize) {}
  const char* GetClassName() override { return "SplitRawDevice"; }
  std::string LastError() const override {
    for (const auto& segment : segments_)
      if (std::string reason = segment->LastError(); !reason.empty()) return reason;
    return {};
  }

  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    while (length > 0) {
      const std::uint64_t index = offset / segmentSize_;
      if (index >= segments_.size()) return false;
      HostDevice& segment = *segments_[index];
      const std::uint64_t within = offset % segmentSize_;
      if (within >= segment.SizeBytes()) return false;
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, segment.SizeBytes() - within));
      if (!segment.ReadBytes(within, chunk, out)) return false;
      offset += chunk;
      out += chunk;
      length -= chunk;
    }
    return true;
  }

 private:
  std::vector<std::unique_ptr<HostDevice>> segments_;
  std::uint64_t segmentSize_;
};

}  // namespace

SplitRawPlan FindSplitRawSegments(const std::string& path) {
  FileSystemFolder folder;
  return FindSplitRawSegments(path, folder);
}

SplitRawPlan FindSplitRawSegments(const std::string& path, SegmentFolder& files) {
  SplitRawPlan plan;
  const fs::path given(path);
  const fs::path folder = given.parent_path();
  SegmentName name;
  if (!ParseSegmentName(given.filename().string(), name)) return plan;
  const auto sibling = [&](std::uint32_t number) {
    return (folder / SegmentFileName(name, number)).string();
  };
  const std::string shown = given.filename().string();
  // A later segment given alone: its first segment lies beside it.
  for (std::uint32_t first = 0; first < 2 && first < name.number; ++first) {
    if (files.IsFile(sibling(first)) && files.IsFile(sibling(first + 1))) {
      plan.warning = "'" + shown +
                     "' looks like a later segment of a split image; reading it "
                     "alone (name '" +
                     SegmentFileName(name, first) + "' to read every segment)";
      return plan;
    }
  }
  if (name.number > 1 || !files.IsFile(sibling(name.number + 1))) return plan;

  std::uint32_t limit = 1;
  for (std::size_t i = 0; i < name.digits; ++i) limit *= 10;
  std::vector<std::string> run;
  for (std::uint32_t n = name.number; n < limit && files.IsFile(sibling(n)); ++n)
    run.push_back(sibling(n));
  // The given file or the next one gone since they were looked at: no run.
  if (run.size() < 2) return plan;
  const std::uint32_t last = name.number + static_cast<std::uint32_t>(run.size()) - 1;
  const auto readAlone = [&](const std::string& why) {
    plan.warning = "'" + shown + "' looks like the first segment of a split image, but " + why +
                   "; reading it alone";
    return plan;
  };
  if (const std::uint32_t highest = HighestSibling(files, folder, name); highest > last)
    return readAlone("segment '" + SegmentFileName(name, last + 1) + "' is missing and '" +
                     SegmentFileName(name, highest) + "' exists");
  const std::uint64_t size = files.FileSize(run.front());
  if (size == 0) return readAlone("it is empty");
  for (std::size_t i = 1; i < run.size(); ++i) {
    const std::uint64_t next = files.FileSize(run[i]);
    const std::string segment = fs::path(run[i]).filename().string();
    if (i + 1 < run.size() && next != size)
      return readAlone("'" + segment + "' holds " + std::to_string(next) + " bytes where '" +
                       shown + "' holds " + std::to_string(size));
    if (i + 1 == run.size() && next == 0)
      return readAlone("its last segment '" + segment + "' is empty");
    if (i + 1 == run.size() && next > size)
      return readAlone("its last segment '" + segment + "' holds " + std::to_string(next) +
                       " bytes, more than the " + std::to_string(size) + " of '" + shown + "'");
  }
  plan.segments = std::move(run);
  return plan;
}

OpenResult OpenSplitRawImage(const std::vector<std::string>& segments, std::uint32_t sectorSize) {
  OpenResult result;
  std::vector<std::unique_ptr<HostDevice>> devices;
  std::uint64_t total = 0;
  for (const std::string& segment : segments) {
    OpenResult opened = OpenImage(segment, 512);
    if (!opened.device) {
      result.reason = "cannot open its segment '" + segment + "': " + opened.reason;
      return result;
    }
    total += opened.device->SizeBytes();
    devices.push_back(std::move(opened.device));
  }
  const std::uint64_t segmentSize = devices.front()->SizeBytes();
  // The sizes were checked by name before opening; a segment that changed
  // since is not read as part of the image.
  for (std::size_t i = 0; i + 1 < devices.size(); ++i) {
    if (devices[i]->SizeBytes() != segmentSize) {
      result.reason = "its segment '" + segments[i] + "' changed size while being opened";
      return result;
    }
  }
  result.device = std::make_unique<SplitRawDevice>(std::move(devices), segmentSize, total,
                                                   sectorSize != 0 ? sectorSize : 512);
  result.format = "split raw";
  result.note = "reading " + std::to_string(segments.size()) + " segments as one image ('" +
                fs::path(segments.front()).filename().string() + "' to '" +
                fs::path(segments.back()).filename().string() + "')";
  return result;
}

}  // namespace fatprobe
