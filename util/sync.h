// Go's sync.WaitGroup and sync.Once, for tasks that wait on each other
// without a channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "util/value.h"

namespace halyard::util {

// Whether p is the only holder of its block, with every write another
// holder made before it let go visible here: the test a kept block must
// pass before it is emptied and used again.
template <class T>
bool SoleHolder(const std::shared_ptr<T>& p) {
  if (!p || p.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// Counts outstanding work; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  // Adds n (may be negative); a count below zero is a programmer error and
  // throws std::logic_error.
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();
  // True when the count reached zero within timeout.
  [[nodiscard]] bool WaitFor(Duration timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long count_ = 0;
};

// Runs a function once, however many callers race on Do. Callers that lose
// the race return only after the winner's function has finished. As in Go,
// a function that throws still counts as having run.
class Once {
 public:
  void Do(const std::function<void()>& f);

 private:
  std::atomic<bool> done_{false};
  std::mutex m_;
};

}  // namespace halyard::util
