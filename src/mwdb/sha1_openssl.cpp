#include <openssl/evp.h>

#include <new>

#include "mwdb/sha1.h"

namespace {

// Fetched once: passing EVP_sha1() to every init makes OpenSSL 3 look the algorithm up again,
// under a lock, which costs more than hashing the 30-byte blocks of the keystream.
const EVP_MD* Sha1Algorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return algorithm;
}

}  // namespace

struct Sha1Hasher::Impl {
  EVP_MD_CTX* context = nullptr;
};

Sha1Hasher::Sha1Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->context = EVP_MD_CTX_new();
  if (impl_->context == nullptr || Sha1Algorithm() == nullptr ||
      EVP_DigestInit_ex(impl_->context, Sha1Algorithm(), nullptr) != 1) {
    EVP_MD_CTX_free(impl_->context);
    throw std::bad_alloc();
  }
}

Sha1Hasher::~Sha1Hasher() { EVP_MD_CTX_free(impl_->context); }

void Sha1Hasher::Update(const void* data, size_t length) {
  EVP_DigestUpdate(impl_->context, data, length);
}

Sha1Digest Sha1Hasher::Finish() {
  Sha1Digest digest{};
  EVP_DigestFinal_ex(impl_->context, digest.data(), nullptr);
  EVP_DigestInit_ex(impl_->context, Sha1Algorithm(), nullptr);
  return digest;
}
