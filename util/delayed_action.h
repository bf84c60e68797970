// An action that runs once after a delay unless cancelled first; the action
// runs holding a caller-given lock, so a caller that cancels while holding
// the same lock knows the action will not run.
#pragma once

#include <functional>
#include <memory>

#include "util/value.h"

namespace halyard::util {

class DelayedAction {
 public:
  virtual ~DelayedAction() = default;
  // Stops the action unless its thread already holds the lock; calling it
  // again does nothing.
  virtual void Cancel() = 0;
  // Returns once the action has run or was cancelled.
  virtual void Wait() = 0;
};

// Starts the timer and returns at once. After delay the action's thread
// takes lock (any type with lock() and unlock()), runs action unless
// Cancel was called meanwhile, and unlocks. lock must outlive the action.
template <class Lockable>
std::shared_ptr<DelayedAction> NewDelayedAction(Duration delay, Lockable& lock, std::function<void()> action);

namespace internal {
std::shared_ptr<DelayedAction> newDelayedAction(Duration delay, std::function<void()> lock,
                                                std::function<void()> unlock, std::function<void()> action);
}  // namespace internal

template <class Lockable>
std::shared_ptr<DelayedAction> NewDelayedAction(Duration delay, Lockable& lock, std::function<void()> action) {
  return internal::newDelayedAction(
      delay, [&lock] { lock.lock(); }, [&lock] { lock.unlock(); }, std::move(action));
}

}  // namespace halyard::util
