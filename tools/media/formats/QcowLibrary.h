// The functions of libqcow (QCOW disks), loaded the first time
// an image needs them (SharedLibrary.h). Another function is a slot and a row.
#pragma once

#include <libqcow.h>

#include <string>

#include "SharedLibrary.h"

namespace fatprobe {

struct QcowLibrary {
  decltype(&::libqcow_error_backtrace_sprint) libqcow_error_backtrace_sprint;
  decltype(&::libqcow_error_free) libqcow_error_free;
  decltype(&::libqcow_file_initialize) libqcow_file_initialize;
  decltype(&::libqcow_file_free) libqcow_file_free;
  decltype(&::libqcow_file_open) libqcow_file_open;
  decltype(&::libqcow_file_close) libqcow_file_close;
  decltype(&::libqcow_file_read_buffer_at_offset) libqcow_file_read_buffer_at_offset;
  decltype(&::libqcow_file_get_encryption_method) libqcow_file_get_encryption_method;
  decltype(&::libqcow_file_get_utf8_backing_filename_size) libqcow_file_get_utf8_backing_filename_size;
  decltype(&::libqcow_file_get_utf8_backing_filename) libqcow_file_get_utf8_backing_filename;
  decltype(&::libqcow_file_get_media_size) libqcow_file_get_media_size;
};

inline constexpr LibrarySymbol kQcowSymbols[] = {
    KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_error_backtrace_sprint),
    KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_error_free),
    KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_file_initialize),
    KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_file_free),
    KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_file_open),
    KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_file_close),
    KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_file_read_buffer_at_offset),
    KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_file_get_encryption_method),
    KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_file_get_utf8_backing_filename_size),
    KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_file_get_utf8_backing_filename),
    KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_file_get_media_size),
};

// The library's name as it is loaded, for messages.
inline constexpr const char* kQcowSoname = KV_LIBQCOW_SONAME;

// Null with `error` set when the library cannot be loaded.
inline const QcowLibrary* LoadQcowLibrary(std::string& error) {
  return LoadLibraryTable<QcowLibrary>(kQcowSoname, kQcowSymbols, error);
}

}  // namespace fatprobe
