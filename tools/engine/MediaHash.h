// Digests of a device's bytes, fed once in order from start to end: the
// whole media and, optionally, byte ranges within it (volumes), each with
// its own digests. A scan feeds the chunks it reads; whatever it did not
// read (before its range, after it, or past where it stopped) ReadOn
// reads, and the holes of a sparse image are digested as the zeros they
// read as, without reading them.
//
//   MediaHasher hasher({DigestKind::kSha256});
//   hasher.AddTarget(0, device.SizeBytes());
//   hasher.ReadOn(device, device.SizeBytes(), progress);
//   hasher.Results(0) ... {"sha256", "..."} ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Device.h"
#include "digest/Digest.h"

namespace fatprobe {

using DigestValues = std::vector<std::pair<std::string, std::string>>;  // name, hex

class MediaHasher {
 public:
  explicit MediaHasher(std::vector<DigestKind> kinds) : kinds_(std::move(kinds)) {}

  // Digests of the bytes [offset, end); its index for Results. Added
  // before the bytes at `offset` are fed.
  std::size_t AddTarget(std::uint64_t offset, std::uint64_t end);

  // Starts at `offset` rather than 0, for targets that begin there.
  void StartAt(std::uint64_t offset) noexcept { position_ = offset; }
  // Where the next byte fed must lie.
  std::uint64_t Position() const noexcept { return position_; }
  // The bytes at Position().
  void Feed(const std::uint8_t* bytes, std::size_t length);
  // Zeros from Position() to `end`, for bytes known to read as zeros.
  void FeedZeros(std::uint64_t end);
  // Reads the device from Position() to `end` in chunks, the holes it
  // reports digested as zeros; `progress` gets the bytes done and the
  // total now and then. False, with Error() set, on a failed read.
  bool ReadOn(HostDevice& device, std::uint64_t end,
              const std::function<void(std::uint64_t, std::uint64_t)>& progress);

  // Why the digests could not be computed; empty when they could.
  const std::string& Error() const noexcept { return error_; }
  void Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }
  // The digests of target `index`, in the order of the kinds; empty when
  // they could not be computed. Once per target, after its last byte.
  DigestValues Results(std::size_t index);

 private:
  struct Target {
    std::uint64_t offset = 0, end = 0;
    std::vector<std::unique_ptr<Digest>> digests;
  };
  void Give(const std::uint8_t* bytes, std::size_t length);

  std::vector<DigestKind> kinds_;
  std::vector<Target> targets_;
  // The targets not reached yet, by offset, and those the position lies
  // in: each chunk goes to the targets it spans, not past every target.
  std::multimap<std::uint64_t, std::size_t> pending_;
  std::vector<std::size_t> active_;
  std::uint64_t position_ = 0;
  std::string error_;
};

}  // namespace fatprobe
