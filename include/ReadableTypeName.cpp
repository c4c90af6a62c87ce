#include "ReadableTypeName.h"

#include <cstring>

namespace kv {
namespace {

// Appends to a bounded buffer; characters beyond the room are dropped.
class BoundedText {
 public:
  BoundedText(char* out, std::size_t size) : out_(out), size_(size) {
    if (size_ > 0) out_[0] = '\0';
  }
  void Append(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length && used_ + 1 < size_; ++i) out_[used_++] = text[i];
    if (size_ > 0) out_[used_] = '\0';
  }
  void Append(const char* text) { Append(text, std::strlen(text)); }
  void Reset() { used_ = 0; if (size_ > 0) out_[0] = '\0'; }

 private:
  char* out_;
  std::size_t size_;
  std::size_t used_ = 0;
};

// Reads one <source-name> (decimal length, then that many characters).
// Returns false when the mangled text does not hold one at `p`.
bool ReadSourceName(const char*& p, BoundedText& text) {
  if (*p < '1' || *p > '9') return false;
  std::size_t length = 0;
  while (*p >= '0' && *p <= '9') {
    length = length * 10 + static_cast<std::size_t>(*p - '0');
    if (length > 4096) return false;
    ++p;
  }
  if (std::strlen(p) < length) return false;
  text.Append(p, length);
  p += length;
  // ABI tags such as B5cxx11 belong to the mangling, not to the name.
  while (*p == 'B') {
    ++p;
    std::size_t tag = 0;
    if (*p < '1' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') tag = tag * 10 + static_cast<std::size_t>(*p++ - '0');
    if (std::strlen(p) < tag) return false;
    p += tag;
  }
  return true;
}

// Demangles the names of plain types: "15IVolumeAnalyser", "St9bad_alloc",
// "N2kv5InnerE". Anything else (templates, substitutions) is refused.
bool Demangle(const char* p, BoundedText& text) {
  bool nested = false;
  if (*p == 'N') {
    nested = true;
    ++p;
  }
  bool first = true;
  if (p[0] == 'S' && p[1] == 't') {
    text.Append("std");
    p += 2;
    first = false;
  }
  while (*p != '\0' && !(nested && *p == 'E')) {
    if (!first) text.Append("::");
    if (!ReadSourceName(p, text)) return false;
    first = false;
    if (!nested) break;
  }
  if (nested) {
    if (*p != 'E') return false;
    ++p;
  }
  return !first && *p == '\0';
}

}  // namespace

void FormatReadableTypeName(const std::type_info& type, const char* keyword, char* out,
                            std::size_t size) noexcept {
  BoundedText text(out, size);
  const char* mangled = type.name();
  // Some ABIs mark names that are compared by address with a leading '*'.
  if (*mangled == '*') ++mangled;
#if defined(_MSC_VER)
  (void)keyword;
  text.Append(mangled);  // already "class X" / "struct X"
#else
  text.Append(keyword);
  text.Append(" ");
  if (!Demangle(mangled, text)) {
    text.Reset();
    text.Append(keyword);
    text.Append(" ");
    text.Append(mangled);
  }
#endif
}

void DeriveInterfaceName(const char* readable, char (&out)[256]) noexcept {
  out[0] = '\0';
  const char* p = readable;
  if (*p == 'c') {
    p += std::strlen(p) >= 6 ? 6 : std::strlen(p);  // "class "
  } else if (*p == 's') {
    p += std::strlen(p) >= 7 ? 7 : std::strlen(p);  // "struct "
  } else {
    return;
  }
  std::size_t used = 0;
  while (*p != '\0' && used < sizeof(out) - 1) {
    if (*p == ':') {
      out[used++] = '.';
      // A ':' consumes itself and the character after it, so "::" gives one '.'.
      p += (p[1] != '\0') ? 2 : 1;
    } else {
      out[used++] = *p++;
    }
  }
  out[used] = '\0';
}

}  // namespace kv
