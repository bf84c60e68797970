// Bump storage for the header fields of one parsed message at a time, and the
// allocator that hands it to the parser: a message's fields all go when its
// parser goes, so those that fit need no heap block each. Used by the
// listeners and the proxy; Reset only once the parser using it is gone.
#pragma once

#include <cstddef>
#include <new>

namespace halyard::http::internal {

class FieldArena {
 public:
  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;

  // n bytes aligned to align; from the heap once the storage is used up.
  void* Allocate(std::size_t n, std::size_t align) {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (align <= alignof(std::max_align_t) && at <= sizeof storage_ && n <= sizeof storage_ - at) {
      used_ = at + n;
      return storage_ + at;
    }
    return ::operator new(n, std::align_val_t(align));
  }
  void Deallocate(void* p, std::size_t n, std::size_t align) {
    if (Owns(p)) return;  // taken back all at once by Reset
    ::operator delete(p, n, std::align_val_t(align));
  }
  void Reset() { used_ = 0; }
  bool Owns(const void* p) const {
    auto* b = static_cast<const unsigned char*>(p);
    return b >= storage_ && b < storage_ + sizeof storage_;
  }

 private:
  // Room for a typical head: a dozen fields and the target.
  alignas(std::max_align_t) unsigned char storage_[2048];
  std::size_t used_ = 0;
};

template <class T>
class FieldAllocator {
 public:
  using value_type = T;

  explicit FieldAllocator(FieldArena& arena) noexcept : arena_(&arena) {}
  template <class U>
  FieldAllocator(const FieldAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { arena_->Deallocate(p, n * sizeof(T), alignof(T)); }
  FieldArena* arena() const noexcept { return arena_; }

  template <class U>
  bool operator==(const FieldAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  FieldArena* arena_;
};

}  // namespace halyard::http::internal
