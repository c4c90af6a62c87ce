#include "SfdiskScript.h"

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
    if (flags & (1ull << bit)) {
      if (!guid.empty()) guid += ',';
      guid += Number(static_cast<std::uint64_t>(bit));
    }
  if (!guid.empty()) text += (text.empty() ? "GUID:" : " GUID:") + guid;
  return text;
}

std::string LastComponent(const std::string& path) {
  std::string base = path.substr(path.find_last_of("/\\") + 1);
  return base.empty() ? "disk" : base;
}

// The command that makes the raw copy `copy` of `source`.
std::string CopyCommand(const RestoreSource& source, const std::string& copy) {
  const std::string image = ShellWord(source.image), to = ShellWord(copy);
  if (source.format.empty()) return "cp --sparse=always " + image + " " + to;
  if (source.format == "EWF") {
    // ewfexport names its raw output TARGET.raw.
    return "ewfexport -q -u -f raw -t " + ShellWord(copy.substr(0, copy.size() - 4)) + " " + image;
  }
  if (source.format == "split raw") {
    std::string line = "cat";
    for (const std::string& segment : source.segments) {
      line += ' ';
      line += ShellWord(segment);
    }
    return line + " > " + to;
  }
  return "qemu-img convert -O raw " + image + " " + to;
}

}  // namespace

std::string RestoreCopyName(const RestoreSource& source) {
  const std::string base =
      LastComponent(source.format == "split raw" && !source.segments.empty() ? source.segments.front()
                                                                               : source.image);
  return base + (source.format.empty() ? ".copy" : ".raw");
}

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
  return SfdiskScript(plan, RestoreSource{imageName, {}, {}});
}

std::string SfdiskScript(const RestorePlan& plan, const RestoreSource& source) {
  const std::string& imageName = source.image;
  const std::string copy = RestoreCopyName(source);
  const bool refused = plan.Refused();
  std::string out;
  // Labels and the image's name in a comment are escaped, so that nothing
  // ends the comment early.
  const auto comment = [&out](const std::string& line) { out += "# " + EscapeText(line) + "\n"; };
  // A line sfdisk reads: a comment in a refused plan.
  const auto line = [&out, refused](const std::string& text) {
    out += (refused ? "# " : "") + text + "\n";
  };
  comment("A partition table for " + imageName + ", proposed by fatprobe --scan --sfdisk.");
  if (refused) {
    comment("fatprobe's check of this plan failed, so it is given as comments only, to be read "
            "and not applied:");
    for (const std::string& why : plan.refusals) comment("- " + why);
  }
  for (const std::string& change : plan.changes) comment("Kept partition changed: " + change);
  const bool steps = !refused && (plan.writesTable || !plan.copies.empty());
  if (!plan.writesTable) {
    comment("fatprobe has written nothing, and this plan writes no partition table: " +
            plan.noTableBecause + ". This file holds no label for sfdisk.");
  } else if (!refused) {
    comment("fatprobe has written nothing.");
  }
  // The commands are written as they are, for the user to copy: names
  // quoted for a shell and escaped by ShellWord.
  const std::string to = ShellWord(copy);
  if (steps) {
    comment("The steps below write only to " + copy +
            ", a copy of the disk, never to the disk itself. Run them in order, then check the "
            "copy:");
    out += "#   " + CopyCommand(source, copy) + "\n";
    for (const BootSectorCopy& c : plan.copies) {
      comment("the " + std::string(c.volume) + " volume at sector " + Number(c.writeAt) +
              ": its boot sector is damaged and its backup at sector " + Number(c.readAt) +
              " is intact; put the backup back (" + Number(c.count) + " sector(s)):");
      out += "#   dd if=" + to + " of=" + to + " bs=" + Number(plan.sectorSize) +
             " skip=" + Number(c.readAt) + " seek=" + Number(c.writeAt) +
             " count=" + Number(c.count) + " conv=notrunc\n";
    }
    if (plan.writesTable) out += "#   sfdisk " + to + " < THIS-FILE\n";
    comment("A plan writes only the sectors of the table (the MBR and the EBRs, or the GPT's "
            "headers and entries at both ends) and the boot sectors it puts back; it writes no "
            "other sector of any volume found.");
  }
  comment(Number(plan.lostVolumes) + " partition(s) added for volumes found outside the table.");
  comment(std::string("The scan looked for FAT, BitLocker and UDF volumes (through the module) "
                      "and for ") +
          kSignatureKinds + " by their signatures, " +
          (plan.signaturesConfirmed ? "each confirmed by libblkid"
                                    : "not confirmed: libblkid was not asked, so they take no "
                                      "partition"));
  for (const std::string& note : plan.notes) comment(note);
  if (!plan.writesTable) return out;
  const bool gpt = plan.label == TableKind::kGpt;
  line(gpt ? "label: gpt" : "label: dos");
  // Hex digits and dashes alone, from the disk's own fields.
  if (!plan.labelId.empty()) line("label-id: " + plan.labelId);
  line("unit: sectors");
  line("sector-size: " + Number(plan.sectorSize));
  if (gpt) line("first-lba: " + Number(plan.firstLba));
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
    line(PartitionDeviceName(imageName, plan.extendedNumber) + " : start=" +
         Number(*plan.extendedStart) + ", size=" + Number(plan.extendedSectors) +
         ", type=" + hex(plan.extendedType));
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
    for (const std::string& text : p.comments) comment(text);
    if (!p.omitted.empty()) {
      comment("not written, as sfdisk would refuse it: " + p.omitted + " (" +
              Span(p.start, p.sectors) + ")");
      continue;
    }
    for (const BootSectorCopy& c : plan.copies)
      if (c.writeAt == p.start)
        comment("its boot sector is damaged and its backup at sector " + Number(c.readAt) +
                " is intact: a dd step above puts the backup back");
    if (gpt && (p.attributes & kUnspelledGptAttributes) != 0)
      comment("its attribute bits 3-47 are set, which sfdisk cannot write; they are lost");
    std::string text = PartitionDeviceName(imageName, p.number) + " : start=" + Number(p.start) +
                       ", size=" + Number(p.sectors) + ", type=";
    if (gpt) {
      text += p.gptType;
      if (!p.uuid.empty()) text += ", uuid=" + p.uuid;
      const std::string attrs = AttrsText(p.attributes);
      if (!attrs.empty()) text += ", attrs=\"" + attrs + "\"";
      // Last, since a name may hold ", ".
      if (!p.gptName.empty()) text += ", name=\"" + NameSafe(p.gptName) + "\"";
    } else {
      text += hex(p.mbrType);
      if (p.bootable) text += ", bootable";
    }
    line(text);
  }
  if (extended && !extendedWritten) writeExtended();
  return out;
}

}  // namespace fatprobe
