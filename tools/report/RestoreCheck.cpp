#include "RestoreCheck.h"

#include <algorithm>
#include <map>

namespace fatprobe {

namespace {

std::string Number(std::uint64_t value) { return std::to_string(value); }

std::string Sectors(const SectorSpan& span) {
  if (span.sectors <= 1) return "sector " + Number(span.start);
  return "sectors " + Number(span.start) + "-" + Number(span.End() - 1);
}

// The first span of `sorted` (by start, not overlapping) that holds
// `sector`, or null.
const SectorSpan* SkipHolding(const std::vector<SectorSpan>& sorted, std::uint64_t sector) {
  auto it = std::upper_bound(sorted.begin(), sorted.end(), sector,
                             [](std::uint64_t s, const SectorSpan& span) { return s < span.start; });
  if (it == sorted.begin()) return nullptr;
  --it;
  return it->Holds(sector) ? &*it : nullptr;
}

// Sorted, and those that meet merged: a list `FirstMet` can step over.
std::vector<SectorSpan> Merged(std::vector<SectorSpan> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const SectorSpan& a, const SectorSpan& b) { return a.start < b.start; });
  std::vector<SectorSpan> out;
  for (const SectorSpan& s : spans) {
    if (s.sectors == 0) continue;
    if (!out.empty() && s.start <= out.back().End()) {
      const std::uint64_t end = std::max(out.back().End(), s.End());
      out.back().sectors = end - out.back().start;
    } else {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace

SpanIndex::SpanIndex(std::vector<VolumeExtent> spans) : spans_(std::move(spans)) {
  spans_.erase(std::remove_if(spans_.begin(), spans_.end(),
                              [](const VolumeExtent& v) { return v.span.sectors == 0; }),
               spans_.end());
  std::stable_sort(spans_.begin(), spans_.end(), [](const VolumeExtent& a, const VolumeExtent& b) {
    return a.span.start < b.span.start;
  });
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const std::uint64_t end = spans_[i].span.End();
    if (i == 0 || end > reach_.back()) {
      reach_.push_back(end);
      reachOf_.push_back(i);
    } else {
      reach_.push_back(reach_.back());
      reachOf_.push_back(reachOf_.back());
    }
  }
}

const VolumeExtent* SpanIndex::Holding(std::uint64_t sector) const {
  const auto it = std::upper_bound(
      spans_.begin(), spans_.end(), sector,
      [](std::uint64_t s, const VolumeExtent& v) { return s < v.span.start; });
  const std::size_t count = static_cast<std::size_t>(it - spans_.begin());
  if (count == 0 || reach_[count - 1] <= sector) return nullptr;
  return &spans_[reachOf_[count - 1]];
}

std::pair<std::uint64_t, const VolumeExtent*> SpanIndex::FirstMet(
    const SectorSpan& run, const std::vector<SectorSpan>& skip) const {
  std::uint64_t s = run.start;
  const std::uint64_t end = run.End();
  // Each turn moves past a span skipped or to the next span's start, so
  // the turns are bounded by the spans that meet the run.
  while (s < end) {
    if (const SectorSpan* skipped = SkipHolding(skip, s)) {
      s = skipped->End();
      continue;
    }
    if (const VolumeExtent* holder = Holding(s)) return {s, holder};
    const auto next = std::upper_bound(
        spans_.begin(), spans_.end(), s,
        [](std::uint64_t x, const VolumeExtent& v) { return x < v.span.start; });
    if (next == spans_.end()) break;
    s = next->span.start;
  }
  return {end, nullptr};
}

const VolumeExtent* SpanIndex::StartingElsewhere(const SectorSpan& run) const {
  if (run.sectors == 0) return nullptr;
  // Those that start before the run and reach into it.
  const auto first = std::lower_bound(
      spans_.begin(), spans_.end(), run.start,
      [](const VolumeExtent& v, std::uint64_t s) { return v.span.start < s; });
  const std::size_t before = static_cast<std::size_t>(first - spans_.begin());
  if (before != 0 && reach_[before - 1] > run.start) return &spans_[reachOf_[before - 1]];
  // Those that start inside it, after its first sector.
  const auto after = std::upper_bound(
      spans_.begin(), spans_.end(), run.start,
      [](std::uint64_t s, const VolumeExtent& v) { return s < v.span.start; });
  if (after != spans_.end() && after->span.start < run.End()) return &*after;
  return nullptr;
}

SectorSpan EbrWindow(std::uint64_t extendedStart, std::uint64_t firstLogical, std::uint64_t start,
                     std::uint64_t grainSectors) noexcept {
  if (start == 0) return {};
  // sfdisk puts each later EBR one sector before its partition once the
  // first logical partition starts within its grain of the extended start;
  // it is sure to only where that one starts right after it.
  if (firstLogical == extendedStart + 1) return {start - 1, 1};
  std::uint64_t from = start > grainSectors ? start - grainSectors : 0;
  from = std::min(std::max(from, extendedStart + 1), start - 1);
  return {from, start - from};
}

std::vector<TableWrite> TableWrites(const RestorePlan& plan) {
  std::vector<TableWrite> writes;
  if (!plan.writesTable || plan.deviceSectors == 0) return writes;
  const std::uint64_t last = plan.deviceSectors - 1;
  if (plan.label == TableKind::kGpt) {
    writes.push_back({{0, 1}, "the protective MBR"});
    if (plan.firstLba > 1) writes.push_back({{1, plan.firstLba - 1}, "the GPT header and entries"});
    if (plan.lastLba < last)
      writes.push_back({{plan.lastLba + 1, last - plan.lastLba}, "the backup GPT entries and header"});
    return writes;
  }
  writes.push_back({{0, 1}, "the MBR"});
  if (plan.tableRead == TableKind::kGpt) {
    // sfdisk wipes the signatures of the GPT it replaces.
    writes.push_back({{1, 1}, "the GPT header sfdisk wipes"});
    writes.push_back({{last, 1}, "the backup GPT header sfdisk wipes"});
  }
  if (!plan.extendedStart) return writes;
  const std::uint64_t ext = *plan.extendedStart;
  writes.push_back({{ext, 1}, "the EBR at the start of the extended partition"});
  std::vector<const ProposedPartition*> logicals;
  for (const ProposedPartition& p : plan.partitions)
    if (p.logical && p.omitted.empty()) logicals.push_back(&p);
  std::stable_sort(logicals.begin(), logicals.end(),
                   [](const ProposedPartition* a, const ProposedPartition* b) {
                     return a->number < b->number;
                   });
  if (logicals.empty()) return writes;
  for (std::size_t i = 1; i < logicals.size(); ++i) {
    const ProposedPartition& p = *logicals[i];
    const SectorSpan at = EbrWindow(ext, logicals.front()->start, p.start, plan.grainSectors);
    if (at.sectors != 0) writes.push_back({at, "the EBR of partition " + Number(p.number)});
  }
  return writes;
}

std::vector<std::string> CheckRestorePlan(const RestorePlan& plan) {
  std::vector<std::string> problems;
  std::vector<VolumeExtent> all = plan.volumes;
  for (const SectorSpan& p : plan.readPartitions) {
    SectorSpan within = p;
    if (within.start >= plan.deviceSectors) continue;
    within.sectors = std::min(within.sectors, plan.deviceSectors - within.start);
    all.push_back({within, "the partition of the disk's table at " + Sectors(within)});
  }
  const SpanIndex index(std::move(all));
  const std::vector<SectorSpan> tableNow = Merged(plan.tableSectors);

  const std::vector<TableWrite> writes = TableWrites(plan);
  for (const TableWrite& w : writes) {
    const auto [sector, holder] = index.FirstMet(w.span, tableNow);
    if (holder == nullptr) continue;
    std::string where = w.span.sectors == 1
                            ? "sector " + Number(w.span.start)
                            : "sector " + Number(sector) + " of " + Sectors(w.span);
    if (w.what.rfind("the EBR of", 0) == 0 && w.span.sectors > 1)
      where += ", where sfdisk may put it";
    problems.push_back(w.what + " (" + where + ") would land on " + holder->what);
  }

  std::map<std::uint64_t, std::uint64_t> written;  // the targets so far, start to end
  const auto writtenMeets = [&written](const SectorSpan& run) {
    auto it = written.upper_bound(run.start);
    if (it != written.begin() && std::prev(it)->second > run.start) return true;
    return it != written.end() && it->first < run.End();
  };
  for (const BootSectorCopy& c : plan.copies) {
    const SectorSpan target = c.Target(), source = c.Source();
    const std::string copy = "the copy of " + Sectors(source) + " over " + Sectors(target) +
                             " (the " + c.volume + " volume at sector " + Number(c.writeAt) + ")";
    const SectorSpan& own = c.restores;
    if (target.sectors == 0 || target.start != own.start || target.End() > own.End() ||
        source.start < own.start || source.End() > own.End() || source.Overlaps(target)) {
      problems.push_back(copy + " reaches outside the volume it restores");
      continue;
    }
    if (const VolumeExtent* other = index.StartingElsewhere(target))
      problems.push_back(copy + " would write on " + other->what);
    for (const ProposedPartition& p : plan.partitions) {
      if (!p.kept || !p.omitted.empty() || p.start == own.start) continue;
      if (p.Span().Overlaps(own))
        problems.push_back(copy + " restores a volume that overlaps partition " +
                           Number(static_cast<std::uint64_t>(p.number)) + ", which the plan keeps");
    }
    for (const TableWrite& w : writes)
      if (w.span.Overlaps(target))
        problems.push_back(copy + " writes where the table then writes " + w.what);
    if (writtenMeets(source)) problems.push_back(copy + " reads a sector an earlier copy wrote");
    if (writtenMeets(target)) problems.push_back(copy + " writes where another copy wrote");
    written[target.start] = std::max(written[target.start], target.End());
  }
  return problems;
}

}  // namespace fatprobe
