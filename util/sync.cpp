/*
 * Blocks threads on a counter or a one-time call, each under its own mutex.
 */
#include "util/sync.h"

#include <stdexcept>

namespace halyard::util {

void WaitGroup::Add(int n) {
  std::lock_guard lock(m_);
  // Checked before the change: at count 1, Add(-2) throws and leaves 1.
  if (count_ + n < 0) throw std::logic_error("sync: negative WaitGroup counter");
  count_ += n;
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout.chrono(), [this] { return count_ == 0; });
}

void Once::Do(const std::function<void()>& f) {
  if (done_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(m_);
  if (done_.load(std::memory_order_relaxed)) return;
  // A destructor sets the flag even when f throws, and before the lock is released.
  struct markDone {
    std::atomic<bool>& d;
    ~markDone() { d.store(true, std::memory_order_release); }
  } mark{done_};
  f();
}

}  // namespace halyard::util
