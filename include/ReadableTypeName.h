// Readable type names, in the form a person reads them: "class std::bad_alloc",
// "struct IVolumeAnalyser". Compilers of the Itanium ABI (GCC, Clang, MinGW)
// hand out mangled names, so this layer turns the mangled name of a plain
// (possibly namespaced) type back into source form. It never allocates, so it
// can run while memory is exhausted.
#pragma once

#include <cstddef>
#include <typeinfo>

namespace kv {

// Writes `keyword`, a blank and the qualified name of `type` ("::" between the
// parts) into `out`, NUL-terminated and cut to `size - 1` characters. A name
// the layer cannot read back (templates, functions) is written as it stands.
void FormatReadableTypeName(const std::type_info& type, const char* keyword,
                            char* out, std::size_t size) noexcept;

// The interface name of a readable type name: the leading "class " or
// "struct " dropped and every "::" turned into ".". `out` holds 256 bytes;
// the result is at most 255 characters.
void DeriveInterfaceName(const char* readable, char (&out)[256]) noexcept;

}  // namespace kv
