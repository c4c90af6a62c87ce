// A disk read through a container library (libewf, libvmdk, libvhdi,
// libqcow): the library turns offsets of the disk into reads of its files.
// Reads are serialised by one lock per device, so the scan's threads may
// share a handle whatever the library's own locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Device.h"

namespace fatprobe {

class LibraryDevice : public HostDevice {
 public:
  using HostDevice::HostDevice;

  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) final;
  std::string LastError() const final;
  bool SerialisesReads() const final { return true; }
  // Where the disk holds data, from the container's tables
  // (ContainerExtents.h); without a map every byte counts as data.
  void SetDataMap(std::optional<std::vector<ByteRange>> map) { dataMap_ = std::move(map); }
  std::vector<ByteRange> DataRanges(std::uint64_t offset, std::uint64_t length) final;

 protected:
  // Up to `length` bytes at `offset`: the count read (0 at the end of the
  // media), or -1 with `error` set. Called under the device's lock.
  virtual long long ReadAt(std::uint64_t offset, std::size_t length, std::uint8_t* out,
                           std::string& error) = 0;

 private:
  mutable std::mutex mutex_;
  std::string lastError_;
  std::optional<std::vector<ByteRange>> dataMap_;
};

// The innermost message of a library error (the libraries stack one
// message per call level, the cause first), without the name of the
// function that raised it, and frees the error. Works for each library's
// own error type through its backtrace and free functions.
template <typename Error, typename Backtrace, typename Free>
std::string TakeLibraryError(Error*& error, Backtrace backtrace, Free free) {
  if (error == nullptr) return "unknown error";
  char text[4096] = {};
  backtrace(error, text, sizeof text);
  free(&error);
  std::string line(text, std::strcspn(text, "\r\n"));
  // "libqcow_cluster_table_read: unable to read ...": the cause follows
  // the function's name.
  if (const std::size_t colon = line.find(": ");
      colon != std::string::npos && line.find(' ') > colon && line.rfind("lib", 0) == 0)
    line.erase(0, colon + 2);
  while (!line.empty() && (line.back() == ' ' || line.back() == '.')) line.pop_back();
  return line.empty() ? "unknown error" : line;
}

}  // namespace fatprobe
