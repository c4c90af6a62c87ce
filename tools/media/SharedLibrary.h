// Libraries fatprobe loads only when an image or an option needs one (the
// container libraries, the digest library), so that a raw image costs no
// start-up for them. Each is opened by its soname the first time it is
// asked for, with every symbol bound at once (as the build binds its own),
// and its functions are kept in one table for the process:
//
//   struct QcowLibrary {                       // one slot per function
//     decltype(&::libqcow_file_open) libqcow_file_open;
//   };
//   inline constexpr LibrarySymbol kQcowSymbols[] = {
//       KV_LIBRARY_SYMBOL(QcowLibrary, libqcow_file_open),
//   };
//   std::string why;
//   if (const QcowLibrary* qcow = LoadLibraryTable<QcowLibrary>("libqcow.so.1", kQcowSymbols, why))
//     qcow->libqcow_file_open(...);
//   else ... why ...                 // "libqcow.so.1 cannot be loaded: ..."
//
// A table whose symbols do not cover every slot does not compile. A library
// once loaded stays loaded: devices and digests made through it may live
// until the process ends.
#pragma once

#include <cstddef>
#include <string>

namespace fatprobe {

struct LibrarySymbol {
  const char* name;
  std::size_t offset;  // of its slot in the table
};

// A slot of `Table` and the symbol of the same name.
#define KV_LIBRARY_SYMBOL(Table, function) \
  ::fatprobe::LibrarySymbol { #function, offsetof(Table, function) }

// Opens `soname` and writes the address of each of `symbols` into its slot
// of `table`; false with `error` set ("libewf.so.2 cannot be loaded: ...",
// or the symbol it lacks) when the library or a symbol cannot be had.
bool LoadLibrarySymbols(const char* soname, const LibrarySymbol* symbols, std::size_t count,
                        void* table, std::string& error);

// The table of `Table`'s library, loaded the first time (safely from any
// thread); null with `error` set, then and at every later call, when it
// cannot be loaded.
template <typename Table, std::size_t N>
const Table* LoadLibraryTable(const char* soname, const LibrarySymbol (&symbols)[N],
                              std::string& error) {
  static_assert(N * sizeof(void (*)()) == sizeof(Table), "each slot of the table has a symbol");
  struct Loaded {
    Table table{};
    std::string error;
    bool ok = false;
  };
  static const Loaded loaded = [&] {
    Loaded load;
    load.ok = LoadLibrarySymbols(soname, symbols, N, &load.table, load.error);
    return load;
  }();
  if (!loaded.ok) error = loaded.error;
  return loaded.ok ? &loaded.table : nullptr;
}

}  // namespace fatprobe
