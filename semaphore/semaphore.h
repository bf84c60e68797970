// A counting semaphore bounding how many items of one kind run at once (the
// work queue keeps one per item type). Blocked acquirers are served in no
// particular order.
#pragma once

#include <memory>

namespace halyard::semaphore {

class Permit {
 public:
  virtual ~Permit() = default;
  // Returns the permit; later calls, and the destructor after a call, do
  // nothing. A permit destroyed without Release is released then.
  virtual void Release() = 0;
};

class Semaphore {
 public:
  virtual ~Semaphore() = default;
  // Waits until fewer than the semaphore's size permits are out.
  virtual std::unique_ptr<Permit> Acquire() = 0;
};

// A semaphore of n permits; n below 1 counts as 1, so Acquire can always
// succeed eventually.
std::shared_ptr<Semaphore> NewSemaphore(int n);

}  // namespace halyard::semaphore
