/*
 * Runs each action on its own detached thread, which shares an actionState with the returned
 * handle; the shared pointers keep that state alive whichever side goes first. Cancel sets one
 * flag to end the timed wait, and the thread sets the other at its end to release Wait.
 */
#include "util/delayed_action.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace halyard::util {
namespace {

struct actionState {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  bool done = false;
};

class delayedAction final : public DelayedAction {
 public:
  explicit delayedAction(std::shared_ptr<actionState> s) : s_(std::move(s)) {}

  void Cancel() override {
    {
      std::lock_guard lock(s_->m);
      s_->cancelled = true;
    }
    s_->cv.notify_all();
  }

  void Wait() override {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->done; });
  }

 private:
  std::shared_ptr<actionState> s_;
};

void Finish(actionState& s) {
  {
    std::lock_guard lock(s.m);
    s.done = true;
  }
  s.cv.notify_all();
}

}  // namespace

namespace internal {

std::shared_ptr<DelayedAction> newDelayedAction(Duration delay, std::function<void()> lock,
                                                std::function<void()> unlock, std::function<void()> action) {
  auto s = std::make_shared<actionState>();
  std::thread([s, delay, lock = std::move(lock), unlock = std::move(unlock), action = std::move(action)] {
    {
      std::unique_lock l(s->m);
      // True means cancelled before the delay ran out; the caller's lock is then never taken.
      if (s->cv.wait_for(l, delay.chrono(), [&] { return s->cancelled; })) {
        // Finish locks the same mutex, which is not recursive.
        l.unlock();
        Finish(*s);
        return;
      }
    }
    // Taken without holding s->m; otherwise a caller that cancels under its own lock would
    // deadlock with this thread.
    lock();
    bool cancelled;
    {
      // Read again under the caller's lock, since Cancel may have come while waiting for it.
      std::lock_guard l(s->m);
      cancelled = s->cancelled;
    }
    if (!cancelled && action) action();
    unlock();
    // Comes after unlock, so whoever returns from Wait finds the lock released by this thread.
    Finish(*s);
  }).detach();
  return std::make_shared<delayedAction>(s);
}

}  // namespace internal
}  // namespace halyard::util
