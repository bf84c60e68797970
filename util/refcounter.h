// Reference counters that release a shared resource when its last user is
// done: at once (RefCounter) or after a quiet period (DelayRefCounter, used
// by session stores to drop sessions that stay unused).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "util/timer_service.h"
#include "util/value.h"

namespace halyard::util {

// Lock-free; the creator holds the first reference. Nothing guards against
// releasing more often than acquiring.
class RefCounter {
 public:
  explicit RefCounter(std::function<void()> callback) : callback_(std::move(callback)) {}
  RefCounter(const RefCounter&) = delete;
  RefCounter& operator=(const RefCounter&) = delete;

  void Acquire() { count_.fetch_add(1, std::memory_order_relaxed); }
  // Runs the callback, in the calling thread, when the count drops from 1 to 0.
  void Release() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1 && callback_) callback_();
  }
  int32_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> count_{1};
  std::function<void()> callback_;
};

// A counter starting at 1 whose last Release runs callback (may be empty).
std::shared_ptr<RefCounter> NewRefCounter(std::function<void()> callback);

// Starts at 0. Each time the count reaches 0 a timer of delay starts; the
// callback runs on the timer service's thread when the timer ends without
// an Acquire in between. The callback runs without the counter's lock, so it
// may race with an Acquire that arrives just then and must tolerate that.
// Destroying the counter cancels a pending release.
class DelayRefCounter {
 public:
  DelayRefCounter(Duration delay, std::function<void()> callback);
  ~DelayRefCounter();
  DelayRefCounter(const DelayRefCounter&) = delete;
  DelayRefCounter& operator=(const DelayRefCounter&) = delete;

  // Adds one and cancels a pending delayed release; returns the new count.
  int Acquire();
  // Subtracts one; at 0 (re)starts the delayed release. Releasing below 0
  // warns "Warning: RefCounter over-released, refCount < 0. Resetting." and
  // treats the count as 0. Returns the new count.
  int Release();

 private:
  void cancelLocked();

  std::mutex mutex_;
  int refCount_ = 0;
  std::shared_ptr<Countdown> cancel_;
  Duration delay_;
  std::shared_ptr<const std::function<void()>> callback_;
};

std::unique_ptr<DelayRefCounter> NewDelayRefCounter(Duration delay, std::function<void()> callback);

}  // namespace halyard::util
