#include <windows.h>
#include <bcrypt.h>

#include <new>
#include <utility>

#include "core/sha1.h"

namespace {

// Opened once and shared: a provider handle serves any number of threads, and opening one costs
// more than hashing the short blocks of the keystream.
BCRYPT_ALG_HANDLE Sha1Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE(nullptr);
    }
    return opened;
  }();
  return provider;
}

BCRYPT_HASH_HANDLE NewHash() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (Sha1Provider() == nullptr ||
      !BCRYPT_SUCCESS(BCryptCreateHash(Sha1Provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::bad_alloc();
  }
  return hash;
}

}  // namespace

struct Sha1Hasher::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha1Hasher::Sha1Hasher() : impl_(std::make_unique<Impl>()) { impl_->hash = NewHash(); }

Sha1Hasher::~Sha1Hasher() { BCryptDestroyHash(impl_->hash); }

void Sha1Hasher::Update(const void* data, size_t length) {
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  // The length parameter is 32 bits wide.
  constexpr size_t kMaxPiece = 1u << 30;
  while (length > 0) {
    const size_t piece = length < kMaxPiece ? length : kMaxPiece;
    BCryptHashData(impl_->hash, bytes, static_cast<ULONG>(piece), 0);
    bytes += piece;
    length -= piece;
  }
}

Sha1Digest Sha1Hasher::Finish() {
  Sha1Digest digest{};
  BCryptFinishHash(impl_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  // A finished hash object cannot take more data: the next message gets a new one.
  BCryptDestroyHash(std::exchange(impl_->hash, nullptr));
  impl_->hash = NewHash();
  return digest;
}
