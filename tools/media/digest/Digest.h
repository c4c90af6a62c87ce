// Message digests of media bytes (MD5, SHA-1, SHA-256) through the
// platform's own library: OpenSSL's libcrypto on Linux (loaded only when a
// digest is asked for), CNG (bcrypt) on Windows. A build without either
// has no digests: DigestsAvailable() is false and CreateDigest fails with
// a reason.
//
//   std::string why;
//   std::unique_ptr<Digest> d = CreateDigest(DigestKind::kSha256, why);
//   if (!d) ... why ...
//   d->Update(bytes, length);        // as often as needed, in order
//   const std::string hex = d->Finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fatprobe {

enum class DigestKind { kMd5, kSha1, kSha256 };

inline constexpr DigestKind kDigestKinds[] = {DigestKind::kMd5, DigestKind::kSha1,
                                              DigestKind::kSha256};

// "md5", "sha1", "sha256": the names --hash takes and the JSON keys.
const char* DigestName(DigestKind kind) noexcept;
std::optional<DigestKind> DigestByName(std::string_view name) noexcept;

class Digest {
 public:
  virtual ~Digest() = default;
  virtual void Update(const std::uint8_t* bytes, std::size_t length) = 0;
  // The digest of everything given, in lower-case hexadecimal; once.
  virtual std::string Finish() = 0;
};

// True when this build computes digests; the library that does, for --help.
bool DigestsAvailable() noexcept;
const char* DigestLibrary() noexcept;

// Why no digest can be made here ("libcrypto.so.3 cannot be loaded: ..."), or
// empty when digests can be made. Loads the library where it is loaded on
// first use, so that --hash fails before anything is read.
std::string DigestLibraryProblem();

// Null with `error` set when the library refuses the algorithm.
std::unique_ptr<Digest> CreateDigest(DigestKind kind, std::string& error);

// Lower-case hexadecimal of `length` bytes.
std::string HexDigest(const std::uint8_t* bytes, std::size_t length);

}  // namespace fatprobe
