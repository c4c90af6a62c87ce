// The check of a restore plan before it is written out: which sectors each
// of its steps writes and reads, against every volume found and every
// partition of the disk's table.
//
// The steps run in this order: the copies (each a dd of a backup boot
// sector over its damaged primary), then the table (sfdisk). sfdisk writes
// the MBR in sector 0 and, for each logical partition, an EBR: the first at
// the start of the extended partition, each later one a sector before its
// partition where the first logical partition starts right after the
// extended one, else anywhere up to one alignment grain before it. A GPT
// takes sector 0 (its protective MBR), its header and entries after it, and
// their backups in the disk's last sectors. A dos label written over a GPT
// disk wipes its headers as well.
//
// The rules: no table structure lands on a sector of a volume found or of
// a partition of the disk's table, apart from the sectors that table holds
// now; a copy reads and writes only inside the volume it restores, writes
// no sector of another volume or partition, none the table writes and none
// another copy writes, and reads none an earlier copy wrote; the volume it
// restores overlaps no partition kept but its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "RestorePlan.h"

namespace fatprobe {

// A table structure sfdisk writes for a plan, and where it may land.
struct TableWrite {
  SectorSpan span;     // one sector, or the window an EBR may land in
  std::string what;    // "the MBR", "the EBR of partition 6"
};

// Where sfdisk writes the EBR of a logical partition at `start` that is
// not the first, in an extended partition at `extendedStart` whose first
// logical partition starts at `firstLogical`: any sector of the span.
SectorSpan EbrWindow(std::uint64_t extendedStart, std::uint64_t firstLogical, std::uint64_t start,
                     std::uint64_t grainSectors) noexcept;

// What sfdisk writes for `plan`'s table (nothing where it writes none).
std::vector<TableWrite> TableWrites(const RestorePlan& plan);

// Every problem of `plan` under the rules above, one line each; empty for
// a plan that may be written as commands.
std::vector<std::string> CheckRestorePlan(const RestorePlan& plan);

// Spans that may overlap one another and come in any order, asked about by
// sector: which span holds a sector, whether any meets a run. Each question
// costs a logarithm of the spans, so that many volumes cost linear work.
class SpanIndex {
 public:
  explicit SpanIndex(std::vector<VolumeExtent> spans);

  // The span that holds `sector` and reaches furthest past it; null when
  // none holds it.
  const VolumeExtent* Holding(std::uint64_t sector) const;
  // The first sector of `run` that a span holds, with the span; `run.End()`
  // and null when no span meets it. Sectors inside `skip` (sorted, not
  // overlapping) do not count.
  std::pair<std::uint64_t, const VolumeExtent*> FirstMet(
      const SectorSpan& run, const std::vector<SectorSpan>& skip = {}) const;
  // A span that meets `run` and does not start where it starts; null when
  // none does.
  const VolumeExtent* StartingElsewhere(const SectorSpan& run) const;

 private:
  std::vector<VolumeExtent> spans_;          // by start
  std::vector<std::uint64_t> reach_;        // the furthest end among spans_[0..i]
  std::vector<std::size_t> reachOf_;        // which span reaches it
};

}  // namespace fatprobe
