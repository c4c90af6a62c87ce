#include "formats/SplitRawImage.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "FilePath.h"
#include "ReadErrorNote.h"

namespace fatprobe {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMinDigits = 2;
constexpr std::size_t kMaxDigits = 4;

// "disk." (or "disk_", "disk") and the number and width of its digits, of
// a segment-like name.
struct SegmentName {
  std::string stem;  // everything before the digits, a dot or underscore included
  std::uint32_t number = 0;
  std::size_t digits = 0;
};

// A segment-like name ends in two to four digits after something that is
// not a digit: "disk.00" and "disk.001" as well as "disk_00" and "disk00",
// as `split -d` names the parts of "disk_" or "disk". Such a name alone
// makes no split image: the part after it must exist too.
bool ParseSegmentName(const std::string& name, SegmentName& out) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  const std::size_t digits = name.size() - start;
  if (digits < kMinDigits || digits > kMaxDigits) return false;
  // Nothing before the digits, or only a dot: no stem to name the parts by.
  if (start == 0 || (start == 1 && name[0] == '.')) return false;
  std::uint32_t number = 0;
  for (std::size_t i = start; i < name.size(); ++i)
    number = number * 10 + static_cast<std::uint32_t>(name[i] - '0');
  out.stem = name.substr(0, start);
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
    return fs::is_regular_file(PathFromUtf8(path), error);
  }
  std::uint64_t FileSize(const std::string& path) override {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(PathFromUtf8(path), error);
    return error ? 0 : static_cast<std::uint64_t>(size);
  }
  void ForEachName(const std::string& folder,
                   const std::function<void(const std::string&)>& visit) override {
    std::error_code error;
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : PathFromUtf8(folder), error),
         end;
         !error && it != end; it.increment(error))
      visit(Utf8FromPath(it->path().filename()));
  }
};

// The highest number among the files beside the segments named like them.
std::uint32_t HighestSibling(SegmentFolder& files, const fs::path& folder,
                             const SegmentName& name) {
  std::uint32_t highest = 0;
  files.ForEachName(Utf8FromPath(folder), [&](const std::string& entry) {
    SegmentName other;
    if (ParseSegmentName(entry, other) && other.stem == name.stem && other.digits == name.digits)
      highest = std::max(highest, other.number);
  });
  return highest;
}

// One device over the segments in order; every segment but the last holds
// `segmentSize` bytes. Segments are opened as they are read and only the
// most recently read few are kept open, so that an image of more segments
// than the process may hold open files is read whole. A segment is held
// by whoever reads it, so one closed here while another thread reads it
// stays open until that read ends.
class SplitRawDevice final : public HostDevice {
 public:
  // Open segments kept: a scan reads the image from start to end, so one
  // or two are in use at a time, a few more for reads that go back.
  static constexpr std::size_t kOpenSegments = 8;

  SplitRawDevice(std::vector<std::string> paths, std::vector<std::uint64_t> sizes,
                 std::uint64_t segmentSize, std::uint64_t size, std::uint32_t sectorSize)
      : HostDevice(size, sectorSize),
        paths_(std::move(paths)),
        sizes_(std::move(sizes)),
        segmentSize_(segmentSize) {}
  const char* GetClassName() override { return "SplitRawDevice"; }
  std::string LastError() const override { return note_.Get(); }

  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    while (length > 0) {
      const std::uint64_t index = offset / segmentSize_;
      if (index >= paths_.size()) return false;
      const std::uint64_t within = offset % segmentSize_;
      if (within >= sizes_[index]) return false;
      const std::shared_ptr<HostDevice> segment = Segment(static_cast<std::size_t>(index));
      if (!segment) return false;
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, sizes_[index] - within));
      if (!segment->ReadBytes(within, chunk, out)) {
        note_.Set(segment->LastError());
        return false;
      }
      offset += chunk;
      out += chunk;
      length -= chunk;
    }
    return true;
  }

 private:
  // Segment `index`, opened now unless it is among the open ones; null
  // with the reason noted when it cannot be opened or no longer has the
  // size it had when the image was opened.
  std::shared_ptr<HostDevice> Segment(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->first != index) continue;
      std::rotate(open_.begin(), it, it + 1);  // most recently used first
      return open_.front().second;
    }
    const std::string name = Utf8FromPath(PathFromUtf8(paths_[index]).filename());
    OpenResult opened = OpenImage(paths_[index], 512);
    if (!opened.device) {
      note_.Set("cannot open its segment '" + name + "': " + opened.reason);
      return nullptr;
    }
    if (opened.device->SizeBytes() != sizes_[index]) {
      note_.Set("its segment '" + name + "' changed size while being read");
      return nullptr;
    }
    if (open_.size() == kOpenSegments) open_.pop_back();
    open_.emplace(open_.begin(), index, std::shared_ptr<HostDevice>(std::move(opened.device)));
    return open_.front().second;
  }

  std::vector<std::string> paths_;
  std::vector<std::uint64_t> sizes_;
  std::uint64_t segmentSize_;
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::shared_ptr<HostDevice>>> open_;  // most recent first
  ReadErrorNote note_;
};

}  // namespace

SplitRawPlan FindSplitRawSegments(const std::string& path) {
  FileSystemFolder folder;
  return FindSplitRawSegments(path, folder);
}

SplitRawPlan FindSplitRawSegments(const std::string& path, SegmentFolder& files) {
  SplitRawPlan plan;
  const fs::path given = PathFromUtf8(path);
  const fs::path folder = given.parent_path();
  const std::string shown = Utf8FromPath(given.filename());
  SegmentName name;
  if (!ParseSegmentName(shown, name)) return plan;
  const auto sibling = [&](std::uint32_t number) {
    return Utf8FromPath(folder / PathFromUtf8(SegmentFileName(name, number)));
  };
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
    const std::string segment = Utf8FromPath(PathFromUtf8(run[i]).filename());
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

bool IsSplitRawSegmentOf(const std::string& first, const std::string& name) {
  SegmentName set, other;
  return ParseSegmentName(first, set) && set.number <= 1 && ParseSegmentName(name, other) &&
         other.stem == set.stem && other.digits == set.digits;
}

OpenResult OpenSplitRawImage(const std::vector<std::string>& segments, std::uint32_t sectorSize) {
  OpenResult result;
  std::vector<std::uint64_t> sizes;
  std::uint64_t total = 0;
  // Each segment is opened once here, to say now rather than at its first
  // read that it cannot be used, and closed again.
  for (const std::string& segment : segments) {
    OpenResult opened = OpenImage(segment, 512);
    if (!opened.device) {
      result.reason = "cannot open its segment '" + segment + "': " + opened.reason;
      return result;
    }
    sizes.push_back(opened.device->SizeBytes());
    total += sizes.back();
  }
  const std::uint64_t segmentSize = sizes.front();
  // The sizes were checked by name before opening; a segment that changed
  // since is not read as part of the image.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    if (sizes[i] != segmentSize) {
      result.reason = "its segment '" + segments[i] + "' changed size while being opened";
      return result;
    }
  }
  result.device = std::make_unique<SplitRawDevice>(segments, std::move(sizes), segmentSize, total,
                                                   sectorSize != 0 ? sectorSize : 512);
  result.format = "split raw";
  result.segments = segments;
  result.note = "reading " + std::to_string(segments.size()) + " segments as one image ('" +
                Utf8FromPath(PathFromUtf8(segments.front()).filename()) + "' to '" +
                Utf8FromPath(PathFromUtf8(segments.back()).filename()) + "')";
  return result;
}

}  // namespace fatprobe
