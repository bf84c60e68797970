/*
 * Runs a Runner in the calling thread, once at the start and then once per tick, until the context
 * ends; the random periods come from the util ticker.
 */
#include "jitter/jitter.h"

#include "util/jitter_ticker.h"

namespace halyard::jitter {

Duration AddJitter(Duration duration, Duration jitter) { return util::AddJitter(duration, jitter); }

std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>> newJitterTicker(const Context& ctx,
                                                                                     Duration base,
                                                                                     Duration jitter) {
  // The 0 is the channel's capacity: a tick waits for its receiver.
  return util::internal::newJitterTicker(ctx, base, jitter, 0);
}

void RunWithJitterTicker(const Context& ctx, Duration base, Duration jitter, Runner& r) {
  DelayedRunWithJitterTicker(ctx, Duration(0), base, jitter, r);
}

void DelayedRunWithJitterTicker(const Context& ctx, Duration delay, Duration base, Duration jitter, Runner& r) {
  if (delay.ns > 0 && ctx.Wait(delay)) return;
  // With no delay the wait above is skipped, so this check keeps an already cancelled context from
  // getting a first Run.
  if (ctx.Done()) return;
  auto ticker = newJitterTicker(ctx, base, jitter);
  r.Run();
  while (true) {
    auto tick = ticker->Receive(ctx);
    if (!tick.ok()) return;
    r.Run();
  }
}

}  // namespace halyard::jitter
