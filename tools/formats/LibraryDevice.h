// A disk read through a container library (libewf, libvmdk, libvhdi,
// libqcow): the library turns offsets of the disk into reads of its files.
// Reads are serialised by one lock per device, so the scan's threads may
// share a handle whatever the library's own locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "Device.h"

namespace fatprobe {

class LibraryDevice : public HostDevice {
 public:
  using HostDevice::HostDevice;

  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) final;
  std::string LastError() const final;

 protected:
  // Up to `length` bytes at `offset`: the count read (0 at the end of the
  // media), or -1 with `error` set. Called under the device's lock.
  virtual long long ReadAt(std::uint64_t offset, std::size_t length, std::uint8_t* out,
                           std::string& error) = 0;

 private:
  mutable std::mutex mutex_;
  std::string lastError_;
};

// The text of a library error, on one line (the libraries may put several
// messages on separate lines), and frees it. Works for each library's own
// error type through its sprint and free functions.
template <typename Error, typename Sprint, typename Free>
std::string TakeLibraryError(Error*& error, Sprint sprint, Free free) {
  if (error == nullptr) return "unknown error";
  char text[1024] = {};
  sprint(error, text, sizeof text);
  free(&error);
  std::string line;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n' || *c == '\r') {
      if (!line.empty() && line.back() != ' ') line += "; ";
    } else {
      line += *c;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == ';' || line.back() == '.'))
    line.pop_back();
  return line.empty() ? "unknown error" : line;
}

}  // namespace fatprobe
