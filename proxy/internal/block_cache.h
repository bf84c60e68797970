// Large blocks every exchange needs (its session, with the arena of the
// answer's fields, and the first read's buffer), kept by each thread for
// the next exchange: the allocator sorts a block of that size through its
// slow paths, merging and splitting free chunks, at every request.
#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace halyard::proxy::internal {

class BlockCache {
 public:
  // A block of exactly bytes, a kept one when there is one.
  static void* Take(size_t bytes) {
    Slots& s = slots();
    for (Slot& k : s.kept) {
      if (k.block != nullptr && k.bytes == bytes) {
        void* p = k.block;
        k.block = nullptr;
        return p;
      }
    }
    return ::operator new(bytes);
  }

  // Keeps the block for a later Take of the same size. A full cache lets
  // its blocks go in turn, so that sizes no longer asked for do not stay.
  static void Give(void* p, size_t bytes) {
    if (bytes > kMaxBytes) {
      ::operator delete(p, bytes);
      return;
    }
    Slots& s = slots();
    for (Slot& k : s.kept) {
      if (k.block == nullptr) {
        k.block = p;
        k.bytes = bytes;
        return;
      }
    }
    Slot& old = s.kept[s.next++ % s.kept.size()];
    ::operator delete(old.block, old.bytes);
    old.block = p;
    old.bytes = bytes;
  }

 private:
  static constexpr size_t kMaxBytes = 64 * 1024;
  struct Slot {
    void* block = nullptr;
    size_t bytes = 0;
  };
  // Enough for the blocks of the exchanges that end together in one burst
  // of a busy thread (eight let most of them go at 32 connections); a block
  // freed on another thread than its own stays there.
  struct Slots {
    std::array<Slot, 32> kept;
    size_t next = 0;
    // Emptied, not just freed: a session that ends later in the thread's
    // exit finds no block to free twice.
    ~Slots() {
      for (Slot& k : kept) {
        if (k.block != nullptr) ::operator delete(k.block, k.bytes);
        k.block = nullptr;
      }
    }
  };
  static Slots& slots() {
    thread_local Slots s;
    return s;
  }
};

// An allocator over BlockCache, for the session's own block and its buffer.
template <class T>
struct CachedBlocks {
  using value_type = T;
  CachedBlocks() = default;
  template <class U>
  CachedBlocks(const CachedBlocks<U>&) noexcept {}
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  T* allocate(size_t n) { return static_cast<T*>(BlockCache::Take(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { BlockCache::Give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const CachedBlocks<U>&) const noexcept {
    return true;
  }
};

}  // namespace halyard::proxy::internal
