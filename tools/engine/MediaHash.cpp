#include "MediaHash.h"

#include <algorithm>

namespace fatprobe {

namespace {

constexpr std::size_t kReadBytes = 4u << 20;  // per read of ReadOn
constexpr std::size_t kZeroBytes = 1u << 20;

}  // namespace

std::size_t MediaHasher::AddTarget(std::uint64_t offset, std::uint64_t end) {
  Target target;
  target.offset = offset;
  target.end = std::max(offset, end);
  for (DigestKind kind : kinds_) {
    std::string why;
    std::unique_ptr<Digest> digest = CreateDigest(kind, why);
    if (!digest) Fail(why);
    target.digests.push_back(std::move(digest));
  }
  targets_.push_back(std::move(target));
  const std::size_t index = targets_.size() - 1;
  if (targets_[index].end > targets_[index].offset) pending_.emplace(offset, index);
  return index;
}

// Each target takes the part of [position_, position_ + length) it spans.
void MediaHasher::Give(const std::uint8_t* bytes, std::size_t length) {
  const std::uint64_t from = position_, to = position_ + length;
  while (!pending_.empty() && pending_.begin()->first < to) {
    active_.push_back(pending_.begin()->second);
    pending_.erase(pending_.begin());
  }
  for (const std::size_t index : active_) {
    Target& t = targets_[index];
    const std::uint64_t a = std::max(from, t.offset), b = std::min(to, t.end);
    if (a >= b) continue;
    for (auto& digest : t.digests)
      if (digest) digest->Update(bytes + (a - from), static_cast<std::size_t>(b - a));
  }
  std::erase_if(active_, [&](std::size_t index) { return targets_[index].end <= to; });
  position_ = to;
}

void MediaHasher::Feed(const std::uint8_t* bytes, std::size_t length) {
  // After a failure the position still advances, or the loop in FeedZeros would never end.
  if (error_.empty()) Give(bytes, length);
  else position_ += length;
}

void MediaHasher::FeedZeros(std::uint64_t end) {
  static const std::uint8_t kZeros[kZeroBytes] = {};
  while (position_ < end) Feed(kZeros, static_cast<std::size_t>(std::min<std::uint64_t>(end - position_, kZeroBytes)));
}

bool MediaHasher::ReadOn(HostDevice& device, std::uint64_t end,
                         const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
  end = std::min(end, device.SizeBytes());
  if (position_ >= end) return error_.empty();
  const std::uint64_t begin = position_, total = end - begin;
  std::vector<std::uint8_t> buffer;
  const auto report = [&] {
    if (progress) progress(position_ - begin, total);
  };
  for (const ByteRange& range : device.DataRanges(begin, total)) {
    if (!error_.empty()) break;
    const std::uint64_t rangeEnd = std::min(range.offset + range.length, end);
    if (rangeEnd <= position_) continue;
    // The gap before a range is a hole. A range that starts before position_ adds no zeros and is
    // read from position_ on.
    FeedZeros(std::max(range.offset, position_));
    if (buffer.empty()) buffer.resize(kReadBytes);
    while (position_ < rangeEnd && error_.empty()) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(rangeEnd - position_, kReadBytes));
      if (!device.ReadBytes(position_, length, buffer.data())) {
        const std::string reason = device.LastError();
        Fail("the bytes at offset " + std::to_string(position_) + " cannot be read" +
             (reason.empty() ? std::string() : ": " + reason));
        break;
      }
      Feed(buffer.data(), length);
      report();
    }
  }
  // The hole after the last range; skipped on failure, so position_ stays at the failed read.
  if (error_.empty()) FeedZeros(end);
  report();
  return error_.empty();
}

DigestValues MediaHasher::Results(std::size_t index) {
  DigestValues values;
  if (!error_.empty() || index >= targets_.size()) return values;
  Target& t = targets_[index];
  for (std::size_t k = 0; k < kinds_.size(); ++k) {
    if (!t.digests[k]) return {};
    values.emplace_back(DigestName(kinds_[k]), t.digests[k]->Finish());
    // Finished digests are dropped, so a second call for this target returns empty.
    t.digests[k].reset();
  }
  return values;
}

}  // namespace fatprobe
