// The files an open image is read from, by name and by identity, and the
// sets of numbered files it was read as: what fatprobe writes must neither
// replace one of those files nor add a file that would join a set and
// change what the image reads the next time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fatprobe {

// A file as the system tells it apart from every other: its device and its
// number on that device (on Windows the volume's serial number and the file
// index), whatever name or link reaches it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` (UTF-8) names, links followed; none
// where nothing is there or it cannot be looked at.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// Numbered sets of files read as one image.
enum class FileSet {
  kSplitRaw,  // disk.00, disk.01, ... or disk.001, ...: see SplitRawImage.h
  kEwf,       // disk.E01, disk.E02, ...: see EwfSegments.h
};

class ImageFiles {
 public:
  // A file the image is read from, or would be read from if it existed (a
  // name a library looks for). Its identity is looked up by name unless
  // given (taken from the open file, which no rename since can change).
  void AddFile(const std::string& path, std::optional<FileIdentity> identity = std::nullopt);
  // Standard input, read as the image: known by its identity alone.
  void AddIdentity(const FileIdentity& identity) { identities_.push_back(identity); }
  // The set that `first` (a path) begins, or would begin once the file
  // after it appeared: every name of its pattern in its folder belongs to
  // the image, present or not.
  void AddSet(FileSet kind, const std::string& first) { sets_.emplace_back(kind, first); }

  // Why `target` (UTF-8) must not be written while this image is read:
  // it is one of its files by identity or by name, or a name of one of
  // its sets. Empty when it may be written.
  std::string Clash(const std::string& target) const;

 private:
  std::vector<std::string> names_;
  std::vector<FileIdentity> identities_;
  std::vector<std::pair<FileSet, std::string>> sets_;
};

}  // namespace fatprobe
