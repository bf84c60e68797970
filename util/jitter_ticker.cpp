#include "util/jitter_ticker.h"

#include <mutex>

#include "util/random.h"
#include "util/timer_service.h"

namespace halyard::util {

Duration AddJitter(Duration duration, Duration jitter) {
  if (jitter.ns <= 0) return duration;
  return Duration(duration.ns + RandInt(0, jitter.ns));
}

namespace internal {

namespace {

using TickChannel = Channel<std::chrono::system_clock::time_point>;

// A ticker without a thread: each period is a countdown on the process's
// timers, and its tick waits in the channel (Offer) until a receiver takes
// it, when the next period starts, as a sending thread would have waited.
class ticker final : public std::enable_shared_from_this<ticker> {
 public:
  ticker(Context ctx, std::weak_ptr<TickChannel> ch, Duration base, Duration jitter)
      : ctx_(std::move(ctx)), ch_(std::move(ch)), base_(base), jitter_(jitter) {}

  void start() {
    std::weak_ptr<ticker> weak = weak_from_this();
    const uint64_t id = ctx_.OnDone([weak] {
      if (auto t = weak.lock()) t->stop();
    });
    std::lock_guard lock(m_);
    doneID_ = id;
    armLocked();
  }

 private:
  void armLocked() {
    if (stopped_) return;
    next_ = Timers().After(AddJitter(base_, jitter_), [self = shared_from_this()] { self->fire(); });
  }

  void fire() {
    std::shared_ptr<TickChannel> ch = ch_.lock();
    // Nobody holds the channel any more: the ticker ends without its
    // context having to.
    if (!ch) {
      ctx_.RemoveOnDone(doneID_);
      return;
    }
    ch->Offer(std::chrono::system_clock::now(), [self = shared_from_this()] {
      std::lock_guard lock(self->m_);
      self->armLocked();
    });
  }

  void stop() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
      if (next_) next_->Cancel();
      next_.reset();
    }
    // Drops a tick still waiting for its receiver; receivers see the close.
    if (auto ch = ch_.lock()) ch->Close();
  }

  const Context ctx_;
  const std::weak_ptr<TickChannel> ch_;
  const Duration base_;
  const Duration jitter_;
  std::mutex m_;
  std::shared_ptr<Countdown> next_;
  uint64_t doneID_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<Channel<std::chrono::system_clock::time_point>> newJitterTicker(const Context& ctx, Duration base,
                                                                               Duration jitter, size_t capacity) {
  auto ch = MakeChannel<std::chrono::system_clock::time_point>(capacity);
  std::make_shared<ticker>(ctx, ch, base, jitter)->start();
  return ch;
}

}  // namespace internal

std::shared_ptr<Channel<std::chrono::system_clock::time_point>> NewJitterTicker(const Context& ctx,
                                                                               Duration duration,
                                                                               Duration jitter) {
  return internal::newJitterTicker(ctx, duration, jitter, 1);
}

}  // namespace halyard::util
