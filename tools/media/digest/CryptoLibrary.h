// The functions of OpenSSL's libcrypto that --hash uses, loaded the first
// time a digest is asked for (SharedLibrary.h).
#pragma once

#include <openssl/evp.h>

#include <string>

#include "SharedLibrary.h"

namespace fatprobe {

struct CryptoLibrary {
  decltype(&::EVP_md5) EVP_md5;
  decltype(&::EVP_sha1) EVP_sha1;
  decltype(&::EVP_sha256) EVP_sha256;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
};

inline constexpr LibrarySymbol kCryptoSymbols[] = {
    KV_LIBRARY_SYMBOL(CryptoLibrary, EVP_md5),
    KV_LIBRARY_SYMBOL(CryptoLibrary, EVP_sha1),
    KV_LIBRARY_SYMBOL(CryptoLibrary, EVP_sha256),
    KV_LIBRARY_SYMBOL(CryptoLibrary, EVP_MD_CTX_new),
    KV_LIBRARY_SYMBOL(CryptoLibrary, EVP_MD_CTX_free),
    KV_LIBRARY_SYMBOL(CryptoLibrary, EVP_DigestInit_ex),
    KV_LIBRARY_SYMBOL(CryptoLibrary, EVP_DigestUpdate),
    KV_LIBRARY_SYMBOL(CryptoLibrary, EVP_DigestFinal_ex),
};

// The library's name as it is loaded, for messages.
inline constexpr const char* kCryptoSoname = KV_LIBCRYPTO_SONAME;

// Null with `error` set when the library cannot be loaded.
inline const CryptoLibrary* LoadCryptoLibrary(std::string& error) {
  return LoadLibraryTable<CryptoLibrary>(kCryptoSoname, kCryptoSymbols, error);
}

}  // namespace fatprobe
