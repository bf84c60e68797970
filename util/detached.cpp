#include "util/detached.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <system_error>

#include "util/thread_name.h"

namespace halyard::util {
namespace {

struct detachedThreads {
  std::mutex m;
  std::condition_variable ended;
  size_t running = 0;
  bool refused = false;
  std::pair<Context, CancelFunc> stop = WithCancel(Context::Background());
};

// Never destroyed: its last threads may end during the exit.
detachedThreads& state() {
  static auto* s = new detachedThreads;
  return *s;
}

void finished(detachedThreads& s) {
  std::lock_guard lock(s.m);
  if (--s.running == 0) s.ended.notify_all();
}

// False once refused. A thread that cannot be made leaves the count as it
// was and throws, so that later waits do not wait for it.
bool spawn(std::function<void()> work) {
  detachedThreads& s = state();
  {
    std::lock_guard lock(s.m);
    if (s.refused) return false;
    s.running++;
  }
  try {
    std::thread([&s, work = std::move(work)]() mutable {
      struct done {
        detachedThreads& s;
        ~done() { finished(s); }
      } guard{s};
      NameThisThread("halyard-task");
      // What the work holds goes before the count drops: a store or a task
      // it keeps must not be let go during the exit.
      std::function<void()> w = std::move(work);
      w();
    }).detach();
  } catch (...) {
    finished(s);
    throw;
  }
  return true;
}

}  // namespace

void Detach(std::function<void()> work) { (void)spawn(std::move(work)); }

void JoinLater(std::thread t) {
  if (!t.joinable()) return;
  // A std::function must be copyable.
  auto held = std::make_shared<std::thread>(std::move(t));
  try {
    if (spawn([held] { held->join(); })) return;
  } catch (const std::system_error&) {
  }
  // Nobody else would wait for it. A thread handing over itself (its
  // owner's last reference went on it) cannot join itself: it is let go.
  if (held->get_id() == std::this_thread::get_id()) {
    held->detach();
    return;
  }
  held->join();
}

Context StopSignal() { return state().stop.first; }

std::pair<Context, CancelFunc> WithStopSignal(const Context& parent) {
  auto [child, cancel] = WithCancel(parent);
  const Context stop = StopSignal();
  const uint64_t id = stop.OnDone(cancel);
  return {child, [stop, id, cancel] {
            stop.RemoveOnDone(id);
            cancel();
          }};
}

void StopDetached() { state().stop.second(); }

void RefuseDetached() {
  detachedThreads& s = state();
  std::lock_guard lock(s.m);
  s.refused = true;
}

bool WaitDetached(std::chrono::nanoseconds limit) {
  detachedThreads& s = state();
  std::unique_lock lock(s.m);
  return s.ended.wait_for(lock, limit, [&] { return s.running == 0; });
}

}  // namespace halyard::util
