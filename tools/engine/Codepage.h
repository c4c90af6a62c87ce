// FAT labels are bytes in the OEM code page of the system that wrote
// them. fatprobe shows them as UTF-8: code page 437 by default (what DOS,
// US Windows and Linux's vfat show), any other through the system's
// converter (iconv; MultiByteToWideChar on Windows).
#pragma once

#include <optional>
#include <string>

namespace fatprobe {

inline constexpr unsigned kDefaultCodepage = 437;

class LabelDecoder {
 public:
  // A decoder for code page `codepage`; empty with `error` set when the
  // system cannot convert from it.
  static std::optional<LabelDecoder> Open(unsigned codepage, std::string& error);

  // `bytes` as UTF-8. A byte the code page does not map becomes U+FFFD.
  std::string Decode(const std::string& bytes) const;
  unsigned Codepage() const noexcept { return codepage_; }

 private:
  explicit LabelDecoder(unsigned codepage) : codepage_(codepage) {}
  unsigned codepage_;
};

// Bytes as upper-case hexadecimal digits, two per byte.
std::string HexBytes(const std::string& bytes);

}  // namespace fatprobe
