// The functions of libvhdi (VHD and VHDX disks), loaded the first time
// an image needs them (SharedLibrary.h). Another function is a slot and a row.
#pragma once

#include <libvhdi.h>

#include <string>

#include "SharedLibrary.h"

namespace fatprobe {

struct VhdiLibrary {
  decltype(&::libvhdi_error_backtrace_sprint) libvhdi_error_backtrace_sprint;
  decltype(&::libvhdi_error_free) libvhdi_error_free;
  decltype(&::libvhdi_file_initialize) libvhdi_file_initialize;
  decltype(&::libvhdi_file_free) libvhdi_file_free;
  decltype(&::libvhdi_file_open) libvhdi_file_open;
  decltype(&::libvhdi_file_close) libvhdi_file_close;
  decltype(&::libvhdi_file_read_buffer_at_offset) libvhdi_file_read_buffer_at_offset;
  decltype(&::libvhdi_file_get_disk_type) libvhdi_file_get_disk_type;
  decltype(&::libvhdi_file_get_media_size) libvhdi_file_get_media_size;
  decltype(&::libvhdi_file_get_bytes_per_sector) libvhdi_file_get_bytes_per_sector;
};

inline constexpr LibrarySymbol kVhdiSymbols[] = {
    KV_LIBRARY_SYMBOL(VhdiLibrary, libvhdi_error_backtrace_sprint),
    KV_LIBRARY_SYMBOL(VhdiLibrary, libvhdi_error_free),
    KV_LIBRARY_SYMBOL(VhdiLibrary, libvhdi_file_initialize),
    KV_LIBRARY_SYMBOL(VhdiLibrary, libvhdi_file_free),
    KV_LIBRARY_SYMBOL(VhdiLibrary, libvhdi_file_open),
    KV_LIBRARY_SYMBOL(VhdiLibrary, libvhdi_file_close),
    KV_LIBRARY_SYMBOL(VhdiLibrary, libvhdi_file_read_buffer_at_offset),
    KV_LIBRARY_SYMBOL(VhdiLibrary, libvhdi_file_get_disk_type),
    KV_LIBRARY_SYMBOL(VhdiLibrary, libvhdi_file_get_media_size),
    KV_LIBRARY_SYMBOL(VhdiLibrary, libvhdi_file_get_bytes_per_sector),
};

// The library's name as it is loaded, for messages.
inline constexpr const char* kVhdiSoname = KV_LIBVHDI_SONAME;

// Null with `error` set when the library cannot be loaded.
inline const VhdiLibrary* LoadVhdiLibrary(std::string& error) {
  return LoadLibraryTable<VhdiLibrary>(kVhdiSoname, kVhdiSymbols, error);
}

}  // namespace fatprobe
