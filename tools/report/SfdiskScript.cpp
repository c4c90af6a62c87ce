// The restore plan written as an sfdisk script: comments that say what was
// found and why, the dd commands of the boot-sector repairs, then the
// label and the partitions.
#include "RestoreProposal.h"

#include <algorithm>
#include <cstdio>

#include "NeighbourSignature.h"
#include "Report.h"
#include "SafeText.h"

namespace fatprobe {

namespace {

std::string Number(std::uint64_t value) { return std::to_string(value); }

std::string Span(std::uint64_t start, std::uint64_t sectors) {
  return "sectors " + Number(start) + "-" + Number(start + sectors - 1);
}

// A GPT name as sfdisk reads it between double quotes: each character a
// terminal would act on or that hides text, each byte that is not UTF-8,
// and each quote and backslash become '?'.
std::string NameSafe(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const TextUnit unit = NextUnit(text, i);
    if (!unit.utf8 || IsHiddenCodePoint(unit.value) || unit.value == '"' || unit.value == '\\')
      out += '?';
    else
      out.append(text, i, unit.length);
    i += unit.length;
  }
  return out;
}

// sfdisk's spelling of GPT attribute flags: names for bits 0-2, then
// "GUID:" and the type-specific bits 48-63. Bits 3-47 have no spelling.
std::string AttrsText(std::uint64_t flags) {
  static const char* const kNames[] = {"RequiredPartition", "NoBlockIOProtocol",
                                       "LegacyBIOSBootable"};
  std::string text;
  for (int bit = 0; bit < 3; ++bit)
    if (flags & (1ull << bit)) text += std::string(text.empty() ? "" : " ") + kNames[bit];
  std::string guid;
  for (int bit = 48; bit < 64; ++bit)
    if (flags & (1ull << bit)) guid += (guid.empty() ? "" : ",") + Number(static_cast<std::uint64_t>(bit));
  if (!guid.empty()) text += (text.empty() ? "GUID:" : " GUID:") + guid;
  return text;
}

constexpr std::uint64_t kUnspelledAttributes = ((1ull << 48) - 1) & ~std::uint64_t{7};

}  // namespace

std::string PartitionDeviceName(const std::string& imageName, int number) {
  std::string base = imageName.substr(imageName.find_last_of("/\\") + 1);
  std::string word;
  for (char c : base) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    word += plain ? c : '_';
    if (word.size() == 64) break;
  }
  if (word.empty()) word = "disk";
  if (word.back() >= '0' && word.back() <= '9') word += 'p';
  return word + Number(static_cast<std::uint64_t>(number));
}

std::string SfdiskScript(const RestorePlan& plan, const std::string& imageName) {
  std::string out;
  // Labels and the image's name in a comment are escaped, so that nothing
  // ends the comment early.
  const auto comment = [&out](const std::string& line) { out += "# " + EscapeText(line) + "\n"; };
  comment("A partition table for " + imageName + ", proposed by fatprobe --scan --sfdisk.");
  if (plan.writesNoTable) {
    comment("fatprobe has written nothing, and there is no table to write: the disk has none and "
            "no volume needs a partition. This file holds no label for sfdisk.");
  } else {
    comment("fatprobe has written nothing. Apply it to a copy of the disk and check the copy:");
    comment("  sfdisk COPY < THIS-FILE");
  }
  comment(Number(plan.lostVolumes) + " partition(s) added for volumes found outside the table.");
  comment(std::string("The scan looked for FAT, BitLocker and UDF volumes (through the module) "
                      "and for ") +
          kSignatureKinds + " by their signatures, " +
          (plan.signaturesConfirmed ? "each confirmed by libblkid"
                                    : "not confirmed: libblkid was not asked, so they take no "
                                      "partition"));
  for (const std::string& note : plan.notes) comment(note);
  // The image's name is quoted for a shell and escaped by ShellWord: the
  // command is written as it is, for the user to copy.
  const auto copyCommand = [&out, &imageName, &plan](const BootSectorCopy& c) {
    out += "# its boot sector is damaged and its backup boot sector at sector " +
           Number(c.readAt) + " is intact; " +
           (plan.writesNoTable ? "" : "after applying this table, ") + "put the backup back with\n";
    const std::string image = ShellWord(imageName);
    out += "#   dd if=" + image + " of=" + image + " bs=" + Number(plan.sectorSize) +
           " skip=" + Number(c.readAt) + " seek=" + Number(c.writeAt) +
           " count=" + Number(c.count) + " conv=notrunc\n";
  };
  for (const BootSectorCopy& c : plan.bootSectorCopies) {
    comment("the " + std::string(c.volume) + " volume at sector " + Number(c.writeAt) +
            " takes no partition here:");
    copyCommand(c);
  }
  if (plan.writesNoTable) return out;
  const bool gpt = plan.label == TableKind::kGpt;
  out += gpt ? "label: gpt\n" : "label: dos\n";
  // Hex digits and dashes alone, from the disk's own fields.
  if (!plan.labelId.empty()) out += "label-id: " + plan.labelId + "\n";
  out += "unit: sectors\n";
  out += "sector-size: " + Number(plan.sectorSize) + "\n";
  if (gpt) out += "first-lba: " + Number(plan.firstLba) + "\n";
  const auto hex = [](unsigned type) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", type);
    return std::string(text);
  };
  // Written by number, as sfdisk -d does: the extended partition among the
  // primaries, before the logical partitions it holds.
  std::vector<const ProposedPartition*> order;
  for (const ProposedPartition& p : plan.partitions) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(),
                   [](const ProposedPartition* a, const ProposedPartition* b) {
                     return a->number < b->number;
                   });
  const auto writeExtended = [&] {
    out += "\n";
    comment(plan.extendedKept ? "the extended partition of the disk's table, kept"
                              : "the extended partition holding the logical partitions below");
    out += PartitionDeviceName(imageName, plan.extendedNumber) + " : start=" +
           Number(*plan.extendedStart) + ", size=" + Number(plan.extendedSectors) +
           ", type=" + hex(plan.extendedType) + "\n";
  };
  const bool extended = !gpt && plan.extendedStart.has_value();
  bool extendedWritten = false;
  for (const ProposedPartition* given : order) {
    const ProposedPartition& p = *given;
    if (extended && !extendedWritten && (p.logical || p.number > plan.extendedNumber)) {
      writeExtended();
      extendedWritten = true;
    }
    out += "\n";
    for (const std::string& line : p.comments) comment(line);
    if (!p.omitted.empty()) {
      comment("not written, as sfdisk would refuse it: " + p.omitted + " (" +
              Span(p.start, p.sectors) + ")");
      continue;
    }
    if (p.bootSectorCopy) copyCommand(*p.bootSectorCopy);
    if (gpt && (p.attributes & kUnspelledAttributes) != 0)
      comment("its attribute bits 3-47 are set, which sfdisk cannot write; they are lost");
    out += PartitionDeviceName(imageName, p.number) + " : start=" + Number(p.start) +
           ", size=" + Number(p.sectors) + ", type=";
    if (gpt) {
      out += p.gptType;
      if (!p.uuid.empty()) out += ", uuid=" + p.uuid;
      const std::string attrs = AttrsText(p.attributes);
      if (!attrs.empty()) out += ", attrs=\"" + attrs + "\"";
      // Last, since a name may hold ", ".
      if (!p.gptName.empty()) out += ", name=\"" + NameSafe(p.gptName) + "\"";
    } else {
      out += hex(p.mbrType);
      if (p.bootable) out += ", bootable";
    }
    out += "\n";
  }
  if (extended && !extendedWritten) writeExtended();
  return out;
}

}  // namespace fatprobe
