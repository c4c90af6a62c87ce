// A build without a digest library: --hash is refused.
#include "digest/Digest.h"

namespace fatprobe {

bool DigestsAvailable() noexcept { return false; }
const char* DigestLibrary() noexcept { return ""; }

std::string DigestLibraryProblem() {
  return "this build of fatprobe has no digest library (OpenSSL's libcrypto)";
}

std::unique_ptr<Digest> CreateDigest(DigestKind, std::string& error) {
  error = DigestLibraryProblem();
  return nullptr;
}

}  // namespace fatprobe
