#include "formats/EwfSegments.h"

#include <algorithm>
#include <filesystem>

namespace fatprobe {
namespace {

// The parts of a segment name: "disk." and "E" (or "Ex"), then two
// characters numbering the segment.
struct EwfName {
  std::string stem;  // the folder, the name and the dot
  std::string lead;  // "E", "Ex", "L", "s", ... of the first segment
  bool lower = false;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The first segment's name split up; false when it does not end in ".E01"
// or the like.
bool ParseFirst(const std::string& first, EwfName& out) {
  const std::size_t dot = first.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string extension = first.substr(dot + 1);
  if (extension.size() < 3 || extension.size() > 4 ||
      extension.compare(extension.size() - 2, 2, "01") != 0)
    return false;
  out.lead = extension.substr(0, extension.size() - 2);
  if (!std::all_of(out.lead.begin(), out.lead.end(), IsLetter)) return false;
  out.stem = first.substr(0, dot + 1);
  out.lower = out.lead[0] >= 'a';
  return true;
}

// Segments 100 and on are lettered: two letters after the lead, whose own
// first letter counts on once they are spent ("EZZ", then "FAA").
constexpr std::uint32_t kLettered = 26 * 26;

std::string Name(const EwfName& name, std::uint32_t number) {
  if (number == 0) return {};
  if (number < 100)
    return name.stem + name.lead + static_cast<char>('0' + number / 10) +
           static_cast<char>('0' + number % 10);
  const std::uint32_t m = number - 100;
  const char base = name.lower ? 'a' : 'A';
  const char last = name.lower ? 'z' : 'Z';
  const std::uint32_t leadStep = m / kLettered;
  if (leadStep > static_cast<std::uint32_t>(last - name.lead[0])) return {};
  std::string lead = name.lead;
  lead[0] = static_cast<char>(lead[0] + leadStep);
  return name.stem + lead + static_cast<char>(base + (m / 26) % 26) +
         static_cast<char>(base + m % 26);
}

// The number of the segment `file` (a name in the folder) names in the set
// of `name`; 0 when it is none of the set.
std::uint32_t Number(const EwfName& name, const std::string& stemName, const std::string& file) {
  if (file.size() != stemName.size() + name.lead.size() + 2 ||
      file.compare(0, stemName.size(), stemName) != 0)
    return 0;
  const std::string ext = file.substr(stemName.size());
  const char a = ext[ext.size() - 2], b = ext[ext.size() - 1];
  if (ext.compare(1, name.lead.size() - 1, name.lead, 1) != 0) return 0;
  if (ext[0] == name.lead[0] && IsDigit(a) && IsDigit(b))
    return static_cast<std::uint32_t>((a - '0') * 10 + (b - '0'));
  const char base = name.lower ? 'a' : 'A';
  if (!IsLetter(ext[0]) || (ext[0] >= 'a') != name.lower || ext[0] < name.lead[0] || a < base || a >= base + 26 || b < base || b >= base + 26)
    return 0;
  return 100 + static_cast<std::uint32_t>(ext[0] - name.lead[0]) * kLettered +
         static_cast<std::uint32_t>(a - base) * 26 + static_cast<std::uint32_t>(b - base);
}

}  // namespace

std::string EwfSegmentName(const std::string& first, std::uint32_t number) {
  EwfName name;
  return ParseFirst(first, name) ? Name(name, number) : std::string();
}

bool IsEwfSegmentOf(const std::string& first, const std::string& name) {
  EwfName set;
  return ParseFirst(first, set) && Number(set, set.stem, name) > 0;
}

std::string MissingEwfSegment(const std::string& first, std::size_t found,
                              const std::vector<std::string>& names) {
  EwfName name;
  if (!ParseFirst(first, name)) return {};
  const std::string stemName = std::filesystem::path(name.stem + "x").filename().string();
  const std::string stem = stemName.substr(0, stemName.size() - 1);
  std::uint32_t highest = 0;
  for (const std::string& file : names) highest = std::max(highest, Number(name, stem, file));
  if (highest <= found) return {};
  // Appended to a string that holds the opening quote: GCC 12 sees a
  // false overlap (-Wrestrict) in a string inserted after a literal.
  const auto shown = [&](std::uint32_t n) {
    std::string text = "'";
    text += std::filesystem::path(Name(name, n)).filename().string();
    text += '\'';
    return text;
  };
  const std::uint32_t missing = static_cast<std::uint32_t>(found) + 1;
  return shown(missing) + " is missing: the set has at least " + std::to_string(highest) +
         " segments (" + shown(1) + " to " + shown(highest) + ")";
}

}  // namespace fatprobe
