// Bump storage for the header fields of one parsed message at a time: a
// message's fields all go when its parser goes, so those that fit need no
// heap block each. Used by the listeners and the proxy; release only once
// the parser using it is gone.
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
  // Room for a typical head: a dozen fields and the target.
  alignas(std::max_align_t) unsigned char storage_[2048];
};

using FieldAllocator = std::pmr::polymorphic_allocator<char>;

}  // namespace halyard::http::internal
