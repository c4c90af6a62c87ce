// The functions of libvmdk (VMDK disks), loaded the first time
// an image needs them (SharedLibrary.h). Another function is a slot and a row.
#pragma once

#include <libvmdk.h>

#include <string>

#include "SharedLibrary.h"

namespace fatprobe {

struct VmdkLibrary {
  decltype(&::libvmdk_error_backtrace_sprint) libvmdk_error_backtrace_sprint;
  decltype(&::libvmdk_error_free) libvmdk_error_free;
  decltype(&::libvmdk_handle_initialize) libvmdk_handle_initialize;
  decltype(&::libvmdk_handle_free) libvmdk_handle_free;
  decltype(&::libvmdk_handle_open) libvmdk_handle_open;
  decltype(&::libvmdk_handle_close) libvmdk_handle_close;
  decltype(&::libvmdk_handle_open_extent_data_files) libvmdk_handle_open_extent_data_files;
  decltype(&::libvmdk_handle_read_buffer_at_offset) libvmdk_handle_read_buffer_at_offset;
  decltype(&::libvmdk_handle_get_media_size) libvmdk_handle_get_media_size;
  decltype(&::libvmdk_handle_get_parent_content_identifier) libvmdk_handle_get_parent_content_identifier;
  decltype(&::libvmdk_handle_get_number_of_extents) libvmdk_handle_get_number_of_extents;
  decltype(&::libvmdk_handle_get_extent_descriptor) libvmdk_handle_get_extent_descriptor;
  decltype(&::libvmdk_extent_descriptor_free) libvmdk_extent_descriptor_free;
  decltype(&::libvmdk_extent_descriptor_get_utf8_filename_size) libvmdk_extent_descriptor_get_utf8_filename_size;
  decltype(&::libvmdk_extent_descriptor_get_utf8_filename) libvmdk_extent_descriptor_get_utf8_filename;
};

inline constexpr LibrarySymbol kVmdkSymbols[] = {
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_error_backtrace_sprint),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_error_free),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_handle_initialize),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_handle_free),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_handle_open),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_handle_close),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_handle_open_extent_data_files),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_handle_read_buffer_at_offset),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_handle_get_media_size),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_handle_get_parent_content_identifier),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_handle_get_number_of_extents),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_handle_get_extent_descriptor),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_extent_descriptor_free),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_extent_descriptor_get_utf8_filename_size),
    KV_LIBRARY_SYMBOL(VmdkLibrary, libvmdk_extent_descriptor_get_utf8_filename),
};

// The library's name as it is loaded, for messages.
inline constexpr const char* kVmdkSoname = KV_LIBVMDK_SONAME;

// Null with `error` set when the library cannot be loaded.
inline const VmdkLibrary* LoadVmdkLibrary(std::string& error) {
  return LoadLibraryTable<VmdkLibrary>(kVmdkSoname, kVmdkSymbols, error);
}

}  // namespace fatprobe
