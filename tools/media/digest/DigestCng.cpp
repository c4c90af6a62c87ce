// Digests through Windows CNG (bcrypt.dll).
#include <windows.h>

#include <bcrypt.h>

#include <vector>

#include "digest/Digest.h"

namespace fatprobe {
namespace {

const wchar_t* Algorithm(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMd5: return BCRYPT_MD5_ALGORITHM;
    case DigestKind::kSha1: return BCRYPT_SHA1_ALGORITHM;
    case DigestKind::kSha256: return BCRYPT_SHA256_ALGORITHM;
  }
  return nullptr;
}

// NTSTATUS is signed: success and informational codes are zero or above, warnings and errors are
// negative.
bool Succeeded(NTSTATUS status) { return status >= 0; }

// Owns an algorithm provider and the hash object created from it. CreateDigest constructs it only
// once both are open, so the destructor needs no null checks.
class CngDigest final : public Digest {
 public:
  CngDigest(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE hash, ULONG length)
      : algorithm_(algorithm), hash_(hash), length_(length) {}
  ~CngDigest() override {
    // Released in reverse order of creation: the hash first, then its provider.
    BCryptDestroyHash(hash_);
    BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  // A copy would release the same two handles a second time.
  CngDigest(const CngDigest&) = delete;
  CngDigest& operator=(const CngDigest&) = delete;

  void Update(const std::uint8_t* bytes, std::size_t length) override {
    // BCryptHashData takes a ULONG count: large buffers in pieces.
    constexpr std::size_t kPiece = 1u << 30;
    while (length != 0) {
      // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB; a zero length makes no call.
      const std::size_t piece = length < kPiece ? length : kPiece;
      BCryptHashData(hash_, const_cast<PUCHAR>(bytes), static_cast<ULONG>(piece), 0);
      bytes += piece;
      length -= piece;
    }
  }
  std::string Finish() override {
    // The buffer must have exactly the size CNG reported for the algorithm: 16 bytes for MD5, so
    // 32 digits. An empty string means that finishing failed.
    std::vector<UCHAR> value(length_);
    if (!Succeeded(BCryptFinishHash(hash_, value.data(), length_, 0))) return {};
    return HexDigest(value.data(), value.size());
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_;
  BCRYPT_HASH_HANDLE hash_;
  ULONG length_;
};

}  // namespace

bool DigestsAvailable() noexcept { return true; }
const char* DigestLibrary() noexcept { return "CNG"; }
std::string DigestLibraryProblem() { return {}; }

std::unique_ptr<Digest> CreateDigest(DigestKind kind, std::string& error) {
  // Set up front so that both failure returns carry it; success clears it.
  error = std::string("CNG cannot compute ") + DigestName(kind);
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!Succeeded(BCryptOpenAlgorithmProvider(&algorithm, Algorithm(kind), nullptr, 0)))
    return nullptr;
  ULONG length = 0, got = 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Evaluated left to right, so the hash is created only after a nonzero length is known. As
  // creation comes last, a failure leaves no hash to destroy, only the provider to close.
  if (!Succeeded(BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH,
                                   reinterpret_cast<PUCHAR>(&length), sizeof length, &got, 0)) ||
      length == 0 ||
      !Succeeded(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return nullptr;
  }
  error.clear();
  return std::make_unique<CngDigest>(algorithm, hash, length);
}

}  // namespace fatprobe
