#include "util/refcounter.h"

#include <condition_variable>
#include <thread>

#include "util/io_adaptors.h"

namespace halyard::util {

std::shared_ptr<RefCounter> NewRefCounter(std::function<void()> callback) {
  return std::make_shared<RefCounter>(std::move(callback));
}

// The cancel signal of one delayed release; shared with its thread so that
// the counter may be destroyed while a release is pending.
struct DelayRefCounter::pending {
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;

  void Cancel() {
    {
      std::lock_guard lock(m);
      cancelled = true;
    }
    cv.notify_all();
  }
};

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
  auto p = std::make_shared<pending>();
  cancel_ = p;
  std::thread([p, delay = delay_, callback = callback_] {
    std::unique_lock lock(p->m);
    if (p->cv.wait_for(lock, delay.chrono(), [&] { return p->cancelled; })) return;
    lock.unlock();
    if (*callback) (*callback)();
  }).detach();
  return refCount_;
}

std::unique_ptr<DelayRefCounter> NewDelayRefCounter(Duration delay, std::function<void()> callback) {
  return std::make_unique<DelayRefCounter>(delay, std::move(callback));
}

}  // namespace halyard::util
