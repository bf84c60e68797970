// Blocks every exchange needs (its session, with the arena of the answer's
// fields, the first read's buffer, its coroutines' frames), kept by each
// thread for the next exchange: the allocator sorts a large block through
// its slow paths, merging and splitting free chunks, at every request.
#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace halyard::proxy::internal {

// Kind names a cache of its own, of Slots blocks, so that blocks of one use
// do not push out another's.
template <class Kind, size_t Slots>
class BasicBlockCache {
 public:
  // A block of exactly bytes, a kept one when there is one.
  static void* Take(size_t bytes) {
    Kept& s = kept();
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
    Kept& s = kept();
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
  // A block freed on another thread than its own stays there.
  struct Kept {
    std::array<Slot, Slots> kept;
    size_t next = 0;
    // Emptied, not just freed: a session that ends later in the thread's
    // exit finds no block to free twice.
    ~Kept() {
      for (Slot& k : kept) {
        if (k.block != nullptr) ::operator delete(k.block, k.bytes);
        k.block = nullptr;
      }
    }
  };
  static Kept& kept() {
    thread_local Kept s;
    return s;
  }
};

// The session's block and its first read's buffer: enough for a few
// exchanges that end one after another on the thread.
using BlockCache = BasicBlockCache<struct SessionBlocks, 8>;
// The frames of the session's coroutines, of which an exchange has several
// alive at once and a thread a few exchanges.
using FrameCache = BasicBlockCache<struct SessionFrames, 16>;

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
