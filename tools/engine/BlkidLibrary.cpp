// libblkid, loaded the first time a neighbour is to be named rather than
// at start: fatprobe defines the libblkid functions it calls, each handing
// the call to the library's own function, found by name in libblkid.so.1
// (SharedLibrary.h). A run that names no neighbour never maps the library;
// where it cannot be loaded, no probe is made and what the module does not
// know stays unknown, as in a build without libblkid.
//
// A libblkid function the engine begins to call is a slot, a row and a
// definition here (the link fails until it has them). The definitions are
// hidden, so that libblkid's calls of its own functions never reach them.
#include <blkid/blkid.h>

#include <string>

#include "SharedLibrary.h"

namespace fatprobe {
namespace {

struct BlkidLibrary {
  decltype(&::blkid_new_probe) blkid_new_probe;
  decltype(&::blkid_free_probe) blkid_free_probe;
  decltype(&::blkid_probe_set_device) blkid_probe_set_device;
  decltype(&::blkid_probe_enable_superblocks) blkid_probe_enable_superblocks;
  decltype(&::blkid_probe_set_superblocks_flags) blkid_probe_set_superblocks_flags;
  decltype(&::blkid_probe_enable_partitions) blkid_probe_enable_partitions;
  decltype(&::blkid_do_safeprobe) blkid_do_safeprobe;
  decltype(&::blkid_probe_numof_values) blkid_probe_numof_values;
  decltype(&::blkid_probe_get_value) blkid_probe_get_value;
  decltype(&::blkid_probe_lookup_value) blkid_probe_lookup_value;
};

constexpr LibrarySymbol kBlkidSymbols[] = {
    KV_LIBRARY_SYMBOL(BlkidLibrary, blkid_new_probe),
    KV_LIBRARY_SYMBOL(BlkidLibrary, blkid_free_probe),
    KV_LIBRARY_SYMBOL(BlkidLibrary, blkid_probe_set_device),
    KV_LIBRARY_SYMBOL(BlkidLibrary, blkid_probe_enable_superblocks),
    KV_LIBRARY_SYMBOL(BlkidLibrary, blkid_probe_set_superblocks_flags),
    KV_LIBRARY_SYMBOL(BlkidLibrary, blkid_probe_enable_partitions),
    KV_LIBRARY_SYMBOL(BlkidLibrary, blkid_do_safeprobe),
    KV_LIBRARY_SYMBOL(BlkidLibrary, blkid_probe_numof_values),
    KV_LIBRARY_SYMBOL(BlkidLibrary, blkid_probe_get_value),
    KV_LIBRARY_SYMBOL(BlkidLibrary, blkid_probe_lookup_value),
};

// Null when libblkid cannot be loaded: then no probe is ever made, so the
// functions that take a probe are not reached.
const BlkidLibrary* Blkid() {
  std::string unused;
  return LoadLibraryTable<BlkidLibrary>(KV_BLKID_SONAME, kBlkidSymbols, unused);
}

}  // namespace
}  // namespace fatprobe

#define KV_HIDDEN __attribute__((visibility("hidden")))
using fatprobe::Blkid;

extern "C" {

KV_HIDDEN blkid_probe blkid_new_probe(void) {
  return Blkid() != nullptr ? Blkid()->blkid_new_probe() : nullptr;
}
KV_HIDDEN void blkid_free_probe(blkid_probe pr) {
  if (Blkid() != nullptr) Blkid()->blkid_free_probe(pr);
}
KV_HIDDEN int blkid_probe_set_device(blkid_probe pr, int fd, blkid_loff_t off, blkid_loff_t size) {
  return Blkid()->blkid_probe_set_device(pr, fd, off, size);
}
KV_HIDDEN int blkid_probe_enable_superblocks(blkid_probe pr, int enable) {
  return Blkid()->blkid_probe_enable_superblocks(pr, enable);
}
KV_HIDDEN int blkid_probe_set_superblocks_flags(blkid_probe pr, int flags) {
  return Blkid()->blkid_probe_set_superblocks_flags(pr, flags);
}
KV_HIDDEN int blkid_probe_enable_partitions(blkid_probe pr, int enable) {
  return Blkid()->blkid_probe_enable_partitions(pr, enable);
}
KV_HIDDEN int blkid_do_safeprobe(blkid_probe pr) { return Blkid()->blkid_do_safeprobe(pr); }
KV_HIDDEN int blkid_probe_numof_values(blkid_probe pr) {
  return Blkid()->blkid_probe_numof_values(pr);
}
KV_HIDDEN int blkid_probe_get_value(blkid_probe pr, int num, const char** name, const char** data,
                                    size_t* len) {
  return Blkid()->blkid_probe_get_value(pr, num, name, data, len);
}
KV_HIDDEN int blkid_probe_lookup_value(blkid_probe pr, const char* name, const char** data,
                                       size_t* len) {
  return Blkid()->blkid_probe_lookup_value(pr, name, data, len);
}

}  // extern "C"
