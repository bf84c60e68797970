#include "util/detached.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace halyard::util {
namespace {

struct detachedThreads {
  std::mutex m;
  std::condition_variable ended;
  size_t running = 0;
};

// Never destroyed: its last threads may end during the exit.
detachedThreads& state() {
  static auto* s = new detachedThreads;
  return *s;
}

}  // namespace

void Detach(std::function<void()> work) {
  detachedThreads& s = state();
  {
    std::lock_guard lock(s.m);
    s.running++;
  }
  std::thread([&s, work = std::move(work)] {
    struct done {
      detachedThreads& s;
      ~done() {
        std::lock_guard lock(s.m);
        if (--s.running == 0) s.ended.notify_all();
      }
    } guard{s};
    work();
  }).detach();
}

bool WaitDetached(std::chrono::nanoseconds limit) {
  detachedThreads& s = state();
  std::unique_lock lock(s.m);
  return s.ended.wait_for(lock, limit, [&] { return s.running == 0; });
}

}  // namespace halyard::util
