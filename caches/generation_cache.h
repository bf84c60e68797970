// A bounded, least-recently-used map of store lookups that is never stale:
// each entry keeps the generation of its tables it was read at and is used
// only while that is still current. The building block of the hot-path
// caches; a failed lookup is never kept.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "store/generations.h"
#include "util/blocking.h"
#include "util/errors.h"

namespace halyard::caches {

// Hash and Eq may be transparent: then GetShared also takes what they
// compare with K (a view for a text key) and copies it only to keep it.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class GenerationCache {
 public:
  // Entries over the tables of stamp, at most capacity of them (at least 1).
  GenerationCache(store::TableGenerations::Stamp stamp, size_t capacity)
      : stamp_(stamp), capacity_(capacity == 0 ? 1 : capacity) {}
  GenerationCache(const GenerationCache&) = delete;
  GenerationCache& operator=(const GenerationCache&) = delete;

  // The value for key: from memory while its entry is current, else from
  // load() (a callable returning Result<V>), kept when it succeeds. Inside a
  // util::NonBlockingScope a lookup that would load returns
  // util::ErrWouldBlock instead. While the generations are not live nothing
  // is answered from memory or kept.
  template <class Load>
  [[nodiscard]] Result<V> Get(const K& key, Load&& load) {
    Result<std::shared_ptr<const V>> shared = GetShared(key, std::forward<Load>(load));
    if (!shared) return Unexpected(std::move(shared).error());
    return **shared;
  }

  // Get without the copy: the kept value itself, which stays valid after
  // its entry goes; a value read while the generations are not live is
  // the caller's alone.
  template <class L, class Load>
  [[nodiscard]] Result<std::shared_ptr<const V>> GetShared(const L& key, Load&& load) {
    const bool live = stamp_.Live();
    // Read before the load: a write that commits while it runs moves the
    // stamp past it, so what the load saw is never used.
    const uint64_t at = stamp_.Now();
    if (live) {
      if (std::shared_ptr<const V> hit = find(key, at)) return hit;
    }
    if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
    Result<V> loaded = std::forward<Load>(load)();
    if (!loaded) return Unexpected(std::move(loaded).error());
    auto value = std::make_shared<const V>(std::move(*loaded));
    if (live) put(key, at, value);
    return value;
  }

  // GetShared for the look-ups every request makes (its session, its
  // user): the calling thread's recent hits answer first, under the same
  // rule, without the shared lock and with a copy of the value of the
  // thread's own, so that neither the lock nor the value's count moves
  // between the I/O threads' cores on each request. A hit there does not
  // refresh the entry's place in the shared order.
  template <class L, class Load>
  [[nodiscard]] Result<std::shared_ptr<const V>> GetSharedHere(const L& key, Load&& load) {
    struct slot {
      uint64_t cache = 0;
      uint64_t at = 0;
      K key{};
      std::shared_ptr<const V> value;
    };
    thread_local std::array<slot, kHereSlots> here;
    thread_local size_t nextSlot = 0;
    const bool live = stamp_.Live();
    const uint64_t at = stamp_.Now();
    if (live) {
      for (slot& s : here) {
        if (s.cache == id_ && s.at == at && Eq{}(s.key, key)) return s.value;
      }
    }
    Result<std::shared_ptr<const V>> shared = GetShared(key, std::forward<Load>(load));
    if (!shared || !live) return shared;
    slot& s = here[nextSlot++ % kHereSlots];
    s.cache = id_;
    s.at = at;
    s.key = K(key);
    s.value = std::make_shared<const V>(**shared);
    return s.value;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  struct Entry {
    uint64_t at;
    std::shared_ptr<const V> value;
    typename std::list<K>::iterator use;
  };

  template <class L>
  std::shared_ptr<const V> find(const L& key, uint64_t now) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    if (it->second.at != now) {
      order_.erase(it->second.use);
      map_.erase(it);
      return nullptr;
    }
    order_.splice(order_.begin(), order_, it->second.use);
    return it->second.value;
  }

  template <class L>
  void put(const L& key, uint64_t at, std::shared_ptr<const V> value) {
    std::lock_guard lock(mu_);
    // Checked under the lock: an entry read before a bump is not kept.
    if (!stamp_.Live() || stamp_.Now() != at) return;
    auto it = map_.find(key);
    if (it != map_.end()) {
      it->second.at = at;
      it->second.value = std::move(value);
      order_.splice(order_.begin(), order_, it->second.use);
      return;
    }
    order_.push_front(K(key));
    map_.emplace(order_.front(), Entry{at, std::move(value), order_.begin()});
    while (map_.size() > capacity_) {
      map_.erase(order_.back());
      order_.pop_back();
    }
  }

  static constexpr size_t kHereSlots = 4;
  static uint64_t nextID() {
    static std::atomic<uint64_t> n{0};
    return n.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  store::TableGenerations::Stamp stamp_;
  size_t capacity_;
  // Names the cache in the threads' slots: an address may be reused.
  const uint64_t id_ = nextID();
  mutable std::mutex mu_;
  std::list<K> order_;  // most recently used first
  std::unordered_map<K, Entry, Hash, Eq> map_;
};

}  // namespace halyard::caches
