#include <openssl/evp.h>

#include <new>

#include "mwdb/sha1.h"

struct Sha1Hasher::Impl {
  EVP_MD_CTX* context = nullptr;
};

Sha1Hasher::Sha1Hasher() : impl_(std::make_unique<Impl>()) {
  impl_->context = EVP_MD_CTX_new();
  if (impl_->context == nullptr || EVP_DigestInit_ex(impl_->context, EVP_sha1(), nullptr) != 1) {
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
  EVP_DigestInit_ex(impl_->context, EVP_sha1(), nullptr);
  return digest;
}
