// A shared object's handle that each thread keeps for itself, counted in a
// control block of the thread's own and refreshed when a generation moves.
// A handle taken from one shared count on every request moves that count's
// cache line between the I/O threads' cores. Declare it thread_local.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace halyard::util {

template <class T>
class ThreadHandle {
 public:
  // The handle as of generation. When generation is not the one of the last
  // refresh, refresh() gives {the generation it read, the shared handle},
  // and this thread's handle becomes a copy counted on its own (null for a
  // null one). The first call always refreshes unless generation is 0.
  template <class Refresh>
  const std::shared_ptr<T>& Get(uint64_t generation, Refresh&& refresh) {
    if (generation != generation_) {
      auto [read, shared] = std::forward<Refresh>(refresh)();
      generation_ = read;
      if (shared) {
        auto holder = std::make_shared<const std::shared_ptr<T>>(std::move(shared));
        handle_ = std::shared_ptr<T>(holder, holder->get());
      } else {
        handle_.reset();
      }
    }
    return handle_;
  }

 private:
  uint64_t generation_ = 0;
  std::shared_ptr<T> handle_;
};

}  // namespace halyard::util
