// The functions of libewf (EWF evidence files), loaded the first time
// an image needs them (SharedLibrary.h). Another function is a slot and a row.
#pragma once

#include <libewf.h>

#include <string>

#include "SharedLibrary.h"

namespace fatprobe {

struct EwfLibrary {
  decltype(&::libewf_error_backtrace_sprint) libewf_error_backtrace_sprint;
  decltype(&::libewf_error_free) libewf_error_free;
  decltype(&::libewf_glob) libewf_glob;
  decltype(&::libewf_glob_free) libewf_glob_free;
  decltype(&::libewf_handle_initialize) libewf_handle_initialize;
  decltype(&::libewf_handle_free) libewf_handle_free;
  decltype(&::libewf_handle_open) libewf_handle_open;
  decltype(&::libewf_handle_close) libewf_handle_close;
  decltype(&::libewf_handle_read_random) libewf_handle_read_random;
  decltype(&::libewf_handle_segment_files_corrupted) libewf_handle_segment_files_corrupted;
  decltype(&::libewf_handle_get_media_size) libewf_handle_get_media_size;
  decltype(&::libewf_handle_get_bytes_per_sector) libewf_handle_get_bytes_per_sector;
  decltype(&::libewf_handle_get_md5_hash) libewf_handle_get_md5_hash;
  decltype(&::libewf_handle_get_sha1_hash) libewf_handle_get_sha1_hash;
  decltype(&::libewf_handle_get_utf8_header_value_size) libewf_handle_get_utf8_header_value_size;
  decltype(&::libewf_handle_get_utf8_header_value) libewf_handle_get_utf8_header_value;
};

inline constexpr LibrarySymbol kEwfSymbols[] = {
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_error_backtrace_sprint),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_error_free),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_glob),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_glob_free),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_initialize),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_free),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_open),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_close),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_read_random),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_segment_files_corrupted),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_get_media_size),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_get_bytes_per_sector),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_get_md5_hash),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_get_sha1_hash),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_get_utf8_header_value_size),
    KV_LIBRARY_SYMBOL(EwfLibrary, libewf_handle_get_utf8_header_value),
};

// The library's name as it is loaded, for messages.
inline constexpr const char* kEwfSoname = KV_LIBEWF_SONAME;

// Null with `error` set when the library cannot be loaded.
inline const EwfLibrary* LoadEwfLibrary(std::string& error) {
  return LoadLibraryTable<EwfLibrary>(kEwfSoname, kEwfSymbols, error);
}

}  // namespace fatprobe
