#include "util/refcounter.h"

#include "util/io_adaptors.h"
#include "util/timer_service.h"

namespace halyard::util {

std::shared_ptr<RefCounter> NewRefCounter(std::function<void()> callback) {
  return std::make_shared<RefCounter>(std::move(callback));
}

DelayRefCounter::DelayRefCounter(Duration delay, std::function<void()> callback)
    : delay_(delay), callback_(std::make_shared<const std::function<void()>>(std::move(callback))) {}

DelayRefCounter::~DelayRefCounter() {
  std::lock_guard lock(mutex_);
  cancelLocked();
}

void DelayRefCounter::cancelLocked() {
  if (cancel_) {
    cancel_->Cancel();
    cancel_.reset();
  }
}

int DelayRefCounter::Acquire() {
  std::lock_guard lock(mutex_);
  ++refCount_;
  cancelLocked();
  return refCount_;
}

int DelayRefCounter::Release() {
  std::lock_guard lock(mutex_);
  --refCount_;
  if (refCount_ > 0) return refCount_;
  if (refCount_ < 0) {
    Warn("Warning: RefCounter over-released, refCount < 0. Resetting.");
    refCount_ = 0;
  }
  cancelLocked();
  cancel_ = Timers().After(delay_, [callback = callback_] {
    if (*callback) (*callback)();
  });
  return refCount_;
}

std::unique_ptr<DelayRefCounter> NewDelayRefCounter(Duration delay, std::function<void()> callback) {
  return std::make_unique<DelayRefCounter>(delay, std::move(callback));
}

}  // namespace halyard::util
