// Background loops on jitter tickers: each period is a base duration plus a
// fresh random part, so loops of many servers do not run in step.
#pragma once

#include <chrono>
#include <memory>

#include "util/channel.h"
#include "util/context.h"
#include "util/value.h"

namespace halyard::jitter {

// The work of one loop iteration.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual void Run() = 0;
};

// duration plus a random duration in [0, jitter); duration when jitter is
// not positive.
Duration AddJitter(Duration duration, Duration jitter);

// An unbuffered channel of tick times: each tick comes base plus a fresh
// jitter after the previous one was taken. Closed once ctx is done.
std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>> newJitterTicker(const Context& ctx,
                                                                                     Duration base,
                                                                                     Duration jitter);

// DelayedRunWithJitterTicker without the delay.
void RunWithJitterTicker(const Context& ctx, Duration base, Duration jitter, Runner& r);

// Waits delay, runs r once at once and then once per tick, in the calling
// thread, until ctx is done (a Run in progress is not interrupted).
void DelayedRunWithJitterTicker(const Context& ctx, Duration delay, Duration base, Duration jitter, Runner& r);

}  // namespace halyard::jitter
