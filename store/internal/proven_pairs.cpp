/*
 * Turns a pair into a keyed digest and remembers it in two sets under one shared mutex; a hit in
 * the older set goes back through Insert.
 */
#include "store/internal/proven_pairs.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace halyard::store::internal {

ProvenPairs::ProvenPairs(size_t perGeneration) : perGeneration_(perGeneration) {
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) std::abort();
}

ProvenPairs::Digest ProvenPairs::Of(std::string_view key, std::string_view hash) const {
  // A bcrypt hash holds no newline, so the pair reads back one way only.
  std::string pair;
  // Reserved in full so that no append reallocates and leaves a copy of the key that the cleanse
  // below misses.
  pair.reserve(key.size() + 1 + hash.size());
  pair.append(key).append(1, '\n').append(hash);
  Digest d{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(pair.data()), pair.size(), d.data(), &n);
  OPENSSL_cleanse(pair.data(), pair.size());
  return d;
}

bool ProvenPairs::Contains(const Digest& d) {
  {
    std::shared_lock lock(mu_);
    if (newer_.contains(d)) return true;
    if (!older_.contains(d)) return false;
  }
  // The shared lock must be gone by here: Insert takes mu_ exclusively.
  Insert(d);
  return true;
}

void ProvenPairs::Insert(const Digest& d) {
  std::unique_lock lock(mu_);
  // Another thread may have added d since Contains looked; a repeat must not turn a full
  // generation over.
  if (newer_.contains(d)) return;
  if (newer_.size() >= perGeneration_) {
    older_ = std::move(newer_);
    newer_.clear();
  }
  newer_.insert(d);
  older_.erase(d);
}

}  // namespace halyard::store::internal
