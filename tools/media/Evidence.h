// What an evidence container records about the media it holds, besides
// the media: the digests written at acquisition and the case it belongs
// to. Untrusted text, as read from the container; escaped where printed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace fatprobe {

// The case fields an evidence container may record, by the container's
// identifiers, in the order img_stat shows them.
inline constexpr const char* kEvidenceCaseFields[] = {
    "case_number",  "evidence_number", "examiner_name",    "description",
    "notes",        "acquiry_date",    "acquiry_software", "acquiry_software_version"};

struct Evidence {
  // By digest name ("md5", "sha1"), lower-case hexadecimal.
  std::vector<std::pair<std::string, std::string>> hashes;
  // By field name, in the order of kEvidenceCaseFields; present fields only.
  std::vector<std::pair<std::string, std::string>> caseFields;
};

}  // namespace fatprobe
