// Bump storage for one message at a time: its parsed header fields (and,
// in the listeners, the head of its answer) all go together, so those that
// fit need no heap block each. Used by the listeners and the proxy; release
// only once the parser using it is gone and its answer is sent.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace halyard::http::internal {

class FieldArena : public std::pmr::monotonic_buffer_resource {
 public:
  // The base only keeps the storage's address, which is fixed before it runs.
  FieldArena() : monotonic_buffer_resource(storage_, sizeof storage_, std::pmr::new_delete_resource()) {}
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;

 private:
  // Room for a whole typical head, a browser's cookies included, and the
  // head of the answer.
  alignas(std::max_align_t) unsigned char storage_[8192];
};

using FieldAllocator = std::pmr::polymorphic_allocator<char>;

}  // namespace halyard::http::internal
