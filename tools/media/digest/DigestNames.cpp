/*
 * Maps digest kinds to their names and back, and spells digest bytes in hexadecimal for the digest
 * classes.
 */
#include "digest/Digest.h"

namespace fatprobe {

const char* DigestName(DigestKind kind) noexcept {
  switch (kind) {
    case DigestKind::kMd5: return "md5";
    case DigestKind::kSha1: return "sha1";
    case DigestKind::kSha256: return "sha256";
  }
  return "?";
}

std::optional<DigestKind> DigestByName(std::string_view name) noexcept {
  // Comparing through DigestName keeps both directions in step; the match is exact, so "MD5" finds
  // nothing.
  for (DigestKind kind : kDigestKinds)
    if (name == DigestName(kind)) return kind;
  return std::nullopt;
}

std::string HexDigest(const std::uint8_t* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // High four bits first: 0x3A gives "3a".
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

}  // namespace fatprobe
