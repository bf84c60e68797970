// Tickers with a random jitter for background loops, so that loops started
// together (and servers started together) do not run in step.
#pragma once

#include <chrono>
#include <memory>

#include "util/channel.h"
#include "util/context.h"
#include "util/value.h"

namespace halyard::util {

// duration plus a random duration in [0, jitter); duration itself when
// jitter is not positive.
Duration AddJitter(Duration duration, Duration jitter);

// A channel with room for one tick. After duration plus a fresh jitter the
// current time is sent (waiting while the channel is full), and so on until
// ctx is done; the channel is then closed. No thread of its own: the periods
// run on the process's timers (Timers()).
std::shared_ptr<Channel<std::chrono::system_clock::time_point>> NewJitterTicker(const Context& ctx,
                                                                               Duration duration,
                                                                               Duration jitter);

namespace internal {
// The ticker with a channel of the given capacity.
std::shared_ptr<Channel<std::chrono::system_clock::time_point>> newJitterTicker(const Context& ctx, Duration base,
                                                                               Duration jitter, size_t capacity);
}  // namespace internal

}  // namespace halyard::util
