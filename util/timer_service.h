// Timers for the process's countdowns, idle timers and delayed actions, all
// on one thread: arming one costs a heap block, never a thread of its own.
// Actions run on the service's thread one after another, so each must be
// short; one that may wait long hands its work on instead.
#pragma once

#include <functional>
#include <memory>

#include "util/value.h"

namespace halyard::util {

// One armed action.
class Countdown {
 public:
  virtual ~Countdown() = default;
  // Stops the action unless it has begun; calling it again does nothing.
  // The action's captures are released soon after, not when the delay ends.
  virtual void Cancel() = 0;
};

class TimerService {
 public:
  virtual ~TimerService() = default;

  // Runs action on the service's thread once delay has passed, unless the
  // countdown is cancelled first. A delay of zero or less runs it next.
  virtual std::shared_ptr<Countdown> After(Duration delay, std::function<void()> action) = 0;

  // As After, with the action run holding lock (anything with lock(),
  // try_lock() and unlock()): a caller that cancels while holding the same
  // lock knows the action will not run. A lock that is taken when the time
  // comes is waited for on a thread of its own, so that a caller holding
  // it through a long step holds no other timer back. lock must outlive
  // the countdown.
  template <class Lockable>
  std::shared_ptr<Countdown> AfterLocked(Duration delay, Lockable& lock, std::function<void()> action) {
    return afterLocked(delay, lockOps{[&lock] { lock.lock(); }, [&lock] { return lock.try_lock(); },
                                      [&lock] { lock.unlock(); }},
                       std::move(action));
  }

 private:
  struct lockOps {
    std::function<void()> lock;
    std::function<bool()> tryLock;
    std::function<void()> unlock;
  };
  std::shared_ptr<Countdown> afterLocked(Duration delay, lockOps ops, std::function<void()> action);
};

// The process's service. Its thread starts on the first call (the server
// makes that call at start-up, so that no request starts it) and runs until
// StopTimers or the process's exit; what is pending then never runs.
TimerService& Timers();

// Ends the thread of Timers() and waits for an action it is running; the
// actions still pending never run, nor those armed later. For the end of
// the server's shutdown, before the store closes.
void StopTimers();

// A service of its own (for tests); destroying it joins its thread and
// drops the actions that have not run. Its countdowns must go first.
std::unique_ptr<TimerService> NewTimerService();

}  // namespace halyard::util
