// Digests through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include "digest/Digest.h"

namespace fatprobe {
namespace {

// These point to OpenSSL's own constant descriptions, so the caller frees nothing.
const EVP_MD* Algorithm(DigestKind kind) {
  switch (kind) {
    case DigestKind::kMd5: return EVP_md5();
    case DigestKind::kSha1: return EVP_sha1();
    case DigestKind::kSha256: return EVP_sha256();
  }
  return nullptr;
}

// Owns the context, which CreateDigest hands over already initialised, so Update can follow at
// once.
class EvpDigest final : public Digest {
 public:
  explicit EvpDigest(EVP_MD_CTX* context) : context_(context) {}
  ~EvpDigest() override { EVP_MD_CTX_free(context_); }
  // A copy would free the same context twice.
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  void Update(const std::uint8_t* bytes, std::size_t length) override {
    EVP_DigestUpdate(context_, bytes, length);
  }
  std::string Finish() override {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The buffer fits the largest digest; the call sets the real length, 20 for SHA-1, and only
    // those bytes are spelt out. Failure gives an empty string.
    if (EVP_DigestFinal_ex(context_, value, &length) != 1) return {};
    return HexDigest(value, length);
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

bool DigestsAvailable() noexcept { return true; }
const char* DigestLibrary() noexcept { return "OpenSSL"; }

std::unique_ptr<Digest> CreateDigest(DigestKind kind, std::string& error) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, Algorithm(kind), nullptr) != 1) {
    // Also reached when the allocation failed: EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(context);
    error = std::string("OpenSSL cannot compute ") + DigestName(kind);
    return nullptr;
  }
  return std::make_unique<EvpDigest>(context);
}

}  // namespace fatprobe
