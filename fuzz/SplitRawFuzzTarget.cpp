// Fuzz target: recognising a split raw image by its segments' names. The
// input names the file given and the files around it (a folder held in
// memory: paths and sizes); FindSplitRawSegments asks that folder which
// files exist and how large they are. What must hold: no crash; work
// bounded by the number of files (each file looked up a bounded number of
// times, the folder listed at most once); every segment found lies in the
// given file's folder, is a file there, and bears the given name's stem
// numbered on from it without a gap ("disk.00", "disk_00" or "disk00" on);
// sizes as a split image has them (all of the first's size but the last,
// which is not empty and no larger);
// and a warning only when no segments are found.
//
// Input layout: lines ending in '\n'. The first line is the path given;
// every other line is one file: its first byte is the file's size in
// bytes, the rest its path (a path without '/' lies in the given path's
// folder).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "formats/SplitRawImage.h"

namespace {

using namespace fatprobe;
namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& problem, const std::string& path) {
  std::fprintf(stderr, "split raw fuzz: %s (given '%s')\n", problem.c_str(), path.c_str());
  __builtin_trap();
}

// The folder from the input, counting what the search asks of it.
class MemoryFolder final : public SegmentFolder {
 public:
  void Add(const std::string& path, std::uint64_t size) { files_[path] = size; }
  std::size_t Count() const { return files_.size(); }
  bool Has(const std::string& path) const { return files_.count(path) != 0; }

  bool IsFile(const std::string& path) override {
    ++lookups;
    return Has(path);
  }
  std::uint64_t FileSize(const std::string& path) override {
    ++sizes;
    const auto it = files_.find(path);
    return it == files_.end() ? 0 : it->second;
  }
  void ForEachName(const std::string& folder,
                   const std::function<void(const std::string&)>& visit) override {
    ++listings;
    for (const auto& [path, size] : files_)
      if (fs::path(path).parent_path().string() == folder) visit(fs::path(path).filename().string());
  }

  std::size_t lookups = 0, sizes = 0, listings = 0;

 private:
  std::map<std::string, std::uint64_t> files_;
};

// "0042" for 42 in 4 digits.
std::string Padded(std::uint32_t number, std::size_t digits) {
  std::string text = std::to_string(number);
  if (text.size() < digits) text.insert(0, digits - text.size(), '0');
  return text;
}

void CheckSegments(const std::string& given, const SplitRawPlan& plan, MemoryFolder& folder) {
  const auto& segments = plan.segments;
  if (segments.empty()) return;
  if (!plan.warning.empty()) Fail("segments found, and a warning: " + plan.warning, given);
  if (segments.size() < 2) Fail("a split image of one segment", given);
  const fs::path givenPath(given);
  const std::string name = givenPath.filename().string();
  // The given name ends in 2 to 4 digits after a stem ("disk.", "disk_",
  // "disk"; not empty, not a lone dot) if it names a first segment.
  std::size_t stem = name.size();
  while (stem > 0 && name[stem - 1] >= '0' && name[stem - 1] <= '9') --stem;
  const std::size_t digits = name.size() - stem;
  if (digits < 2 || digits > 4) Fail("segments found for a name without 2 to 4 digits", given);
  if (stem == 0 || (stem == 1 && name[0] == '.'))
    Fail("segments found for a name without a stem", given);
  const std::uint32_t first = static_cast<std::uint32_t>(std::stoul(name.substr(stem)));
  const std::uint64_t segmentSize = folder.FileSize(segments.front());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const fs::path segment(segments[i]);
    if (segment.parent_path() != givenPath.parent_path())
      Fail("segment '" + segments[i] + "' lies outside the given file's folder", given);
    const std::string expected =
        name.substr(0, stem) + Padded(first + static_cast<std::uint32_t>(i), digits);
    if (segment.filename().string() != expected)
      Fail("segment " + std::to_string(i) + " is '" + segments[i] + "', not '" + expected + "'",
           given);
    if (!folder.Has(segments[i])) Fail("segment '" + segments[i] + "' is no file", given);
    const std::uint64_t size = folder.FileSize(segments[i]);
    const bool last = i + 1 == segments.size();
    if (!last && size != segmentSize) Fail("segments of different sizes", given);
    if (last && (size == 0 || size > segmentSize)) Fail("a last segment of a wrong size", given);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t end = input.find('\n');
  if (end == std::string_view::npos) end = input.size();
  const std::string given(input.substr(0, end));
  const fs::path folderPath = fs::path(given).parent_path();

  MemoryFolder folder;
  for (std::size_t at = end + 1; at < input.size();) {
    std::size_t next = input.find('\n', at);
    if (next == std::string_view::npos) next = input.size();
    const std::string_view line = input.substr(at, next - at);
    at = next + 1;
    if (line.size() < 2) continue;
    const std::string path(line.substr(1));
    folder.Add(path.find('/') == std::string::npos ? (folderPath / path).string() : path,
               static_cast<std::uint8_t>(line[0]));
  }

  const SplitRawPlan plan = FindSplitRawSegments(given, folder);
  // Per file at most: the later-segment test (4 lookups), the one after the
  // given file, the run and the lookup that ends it; one size each.
  if (folder.lookups > folder.Count() + 6)
    Fail(std::to_string(folder.lookups) + " lookups for " + std::to_string(folder.Count()) +
             " files",
         given);
  if (folder.sizes > folder.Count()) Fail("more sizes asked than files", given);
  if (folder.listings > 1) Fail("the folder listed more than once", given);
  CheckSegments(given, plan, folder);
  return 0;
}
