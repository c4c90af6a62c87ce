// Digests through OpenSSL's EVP interface, libcrypto loaded the first time
// a digest is made.
#include "digest/CryptoLibrary.h"
#include "digest/Digest.h"

namespace fatprobe {
namespace {

const EVP_MD* Algorithm(const CryptoLibrary& crypto, DigestKind kind) {
  switch (kind) {
    case DigestKind::kMd5: return crypto.EVP_md5();
    case DigestKind::kSha1: return crypto.EVP_sha1();
    case DigestKind::kSha256: return crypto.EVP_sha256();
  }
  return nullptr;
}

class EvpDigest final : public Digest {
 public:
  EvpDigest(const CryptoLibrary& crypto, EVP_MD_CTX* context)
      : crypto_(crypto), context_(context) {}
  ~EvpDigest() override { crypto_.EVP_MD_CTX_free(context_); }
  EvpDigest(const EvpDigest&) = delete;
  EvpDigest& operator=(const EvpDigest&) = delete;

  void Update(const std::uint8_t* bytes, std::size_t length) override {
    crypto_.EVP_DigestUpdate(context_, bytes, length);
  }
  std::string Finish() override {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (crypto_.EVP_DigestFinal_ex(context_, value, &length) != 1) return {};
    return HexDigest(value, length);
  }

 private:
  const CryptoLibrary& crypto_;
  EVP_MD_CTX* context_;
};

}  // namespace

bool DigestsAvailable() noexcept { return true; }
const char* DigestLibrary() noexcept { return "OpenSSL"; }

std::string DigestLibraryProblem() {
  std::string error;
  return LoadCryptoLibrary(error) != nullptr ? std::string() : error;
}

std::unique_ptr<Digest> CreateDigest(DigestKind kind, std::string& error) {
  const CryptoLibrary* crypto = LoadCryptoLibrary(error);
  if (crypto == nullptr) return nullptr;
  EVP_MD_CTX* context = crypto->EVP_MD_CTX_new();
  if (context == nullptr || crypto->EVP_DigestInit_ex(context, Algorithm(*crypto, kind), nullptr) != 1) {
    crypto->EVP_MD_CTX_free(context);
    error = std::string("OpenSSL cannot compute ") + DigestName(kind);
    return nullptr;
  }
  return std::make_unique<EvpDigest>(*crypto, context);
}

}  // namespace fatprobe
