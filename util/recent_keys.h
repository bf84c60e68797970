// A few values kept by key, the oldest entry giving way to a new one: the
// per-thread memo of the proxy path, whose requests go to a handful of
// addresses in turn. Declare it thread_local; it takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace halyard::util {

// A number no earlier call in this process returned, and never 0. It names
// one state of what a memo was kept from (a table, a set of settings), so
// that a kept entry is never taken for another state, nor for an object
// made later where a freed one was.
inline uint64_t NewStamp() {
  static std::atomic<uint64_t> n{0};
  return n.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class Key, class Value, size_t N = 8>
class RecentKeys {
 public:
  // The value kept for a key equal to k, or null. Any type that compares
  // with Key will do, so that a look-up need not build a Key.
  template <class K>
  const Value* Find(const K& k) const {
    for (size_t i = 0; i < used_; ++i) {
      if (entries_[i].key == k) return &entries_[i].value;
    }
    return nullptr;
  }

  template <class K>
  Value* Find(const K& k) {
    return const_cast<Value*>(std::as_const(*this).Find(k));
  }

  // Keeps value under key in place of the oldest entry once all N are used.
  const Value& Put(Key key, Value value) {
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % N;
    if (used_ < N) ++used_;
    e.key = std::move(key);
    e.value = std::move(value);
    return e.value;
  }

 private:
  struct Entry {
    Key key{};
    Value value{};
  };
  std::array<Entry, N> entries_{};
  size_t next_ = 0;
  size_t used_ = 0;
};

}  // namespace halyard::util
