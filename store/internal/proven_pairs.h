// The API keys' cache of verified key and hash pairs (store/apikeys.cpp):
// each pair is kept as a digest keyed with a secret of this process, so that
// no presented key stays in memory, and the pairs kept are bounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>

namespace halyard::store::internal {

class ProvenPairs {
 public:
  using Digest = std::array<unsigned char, 32>;

  // At most twice perGeneration digests: when the newer generation is full
  // it becomes the older and the older goes, and a pair found in the older
  // moves to the newer, so the pairs in use stay while others come and go.
  explicit ProvenPairs(size_t perGeneration);

  // HMAC-SHA256 of the pair under this cache's secret.
  Digest Of(std::string_view key, std::string_view hash) const;
  bool Contains(const Digest& d);
  void Insert(const Digest& d);

 private:
  struct hasher {
    // The digest is uniform under the secret: its first bytes are a hash.
    size_t operator()(const Digest& d) const {
      size_t h = 0;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  const size_t perGeneration_;
  std::array<unsigned char, 32> secret_{};
  std::shared_mutex mu_;
  std::unordered_set<Digest, hasher> newer_, older_;
};

}  // namespace halyard::store::internal
