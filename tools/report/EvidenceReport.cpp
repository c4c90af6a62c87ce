#include "EvidenceReport.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "Report.h"
#include "SafeText.h"

namespace fatprobe {

namespace {

// How each of kEvidenceCaseFields is shown, in the same order.
struct CaseField {
  const char* json;   // the JSON key
  const char* shown;  // the table's words
};

// Entry i pairs with kEvidenceCaseFields[i], and the assert below compares the two lengths only: a
// new field has to go at the same position in both lists, or values appear under another field's
// name.
constexpr CaseField kCaseFields[] = {
    {"caseNumber", "case number"},
    {"evidenceNumber", "evidence number"},
    {"examinerName", "examiner"},
    {"description", "description"},
    {"notes", "notes"},
    {"acquisitionDate", "acquired"},
    {"acquisitionSoftware", "acquisition software"},
    {"acquisitionSoftwareVersion", "acquisition software version"},
};
static_assert(std::size(kCaseFields) == std::size(kEvidenceCaseFields),
              "every case field is shown");

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 0x7F can be.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// {"md5": "...", ...}, or null when there are none.
Json JsonDigests(const std::vector<std::pair<std::string, std::string>>& values) {
  if (values.empty()) return nullptr;
  Json digests = Json::object();
  for (const auto& [name, value] : values) digests[name] = value;
  return digests;
}

bool Mismatched(const DiskReport& report, const std::string& name) {
  return std::find(report.hashMismatches.begin(), report.hashMismatches.end(), name) !=
         report.hashMismatches.end();
}

bool Computed(const DiskReport& report, const std::string& name) {
  return std::any_of(report.hashes.begin(), report.hashes.end(),
                     [&](const auto& h) { return h.first == name; });
}

}  // namespace

std::string EvidenceTableLines(const DiskReport& report) {
  std::string text;
  for (const auto& [name, value] : report.hashes) text += name + ": " + value + "\n";
  if (report.hashed && report.hashes.empty())
    text += "digests: not computed (" + report.hashError + ")\n";
  for (const auto& [name, value] : report.stored.hashes) {
    // A mismatch is tested first, then whether a digest of that name was computed at all. With md5
    // and sha1 recorded and only md5 computed, sha1 gets no verdict.
    const char* verdict = Mismatched(report, name) ? " (MISMATCH: differs from the media)"
                          : Computed(report, name) ? " (verified)"
                                                   : "";
    text += "recorded " + name + ": " + value + verdict + "\n";
  }
  for (std::size_t i = 0; i < std::size(kCaseFields); ++i)
    for (const auto& [id, value] : report.stored.caseFields)
      if (id == kEvidenceCaseFields[i])
        text += std::string(kCaseFields[i].shown) + ": " + value + "\n";
  // Each line escaped on its own, so that a newline inside a value (notes)
  // shows as \x0A and the lines stay lines.
  std::string escaped;
  std::size_t at = 0;
  // Every line appended above ends in a newline, so find succeeds on each turn. Text without a
  // final one would make end npos and at wrap round to 0, and the loop would start over.
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    escaped += EscapeText(std::string_view(text).substr(at, end - at)) + "\n";
    at = end + 1;
  }
  return escaped;
}

void AddEvidenceJson(Json& doc, const DiskReport& report) {
  doc["hashes"] = JsonDigests(report.hashes);
  doc["storedHashes"] = JsonDigests(report.stored.hashes);
  doc["hashMismatch"] = JsonStrings(report.hashMismatches);
  if (report.stored.caseFields.empty()) {
    doc["case"] = nullptr;
    return;
  }
  Json fields = Json::object();
  for (std::size_t i = 0; i < std::size(kCaseFields); ++i)
    for (const auto& [id, value] : report.stored.caseFields)
      if (id == kEvidenceCaseFields[i]) fields[kCaseFields[i].json] = value;
  doc["case"] = std::move(fields);
}

Json VolumeHashesJson(const DiskReport&, const VolumeRow& row) { return JsonDigests(row.hashes); }

void AddHashExportKeys(const DiskReport& report, const VolumeRow& row,
                       std::vector<std::pair<std::string, std::string>>& keys) {
  for (const auto& [name, value] : report.hashes) keys.emplace_back("HASH_" + Upper(name), value);
  for (const auto& [name, value] : row.hashes)
    keys.emplace_back("VOLUME_HASH_" + Upper(name), value);
}

}  // namespace fatprobe
