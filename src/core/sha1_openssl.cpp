// The low-level interface costs half as much per message as EVP, which the keystream feels: it
// hashes one short message per 20 bytes of database.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "core/sha1.h"

struct Sha1Hasher::Impl {
  SHA_CTX context;
};

Sha1Hasher::Sha1Hasher() : impl_(std::make_unique<Impl>()) { SHA1_Init(&impl_->context); }

Sha1Hasher::~Sha1Hasher() = default;

void Sha1Hasher::Update(const void* data, size_t length) {
  SHA1_Update(&impl_->context, data, length);
}

Sha1Digest Sha1Hasher::Finish() {
  Sha1Digest digest{};
  SHA1_Final(digest.data(), &impl_->context);
  SHA1_Init(&impl_->context);
  return digest;
}
