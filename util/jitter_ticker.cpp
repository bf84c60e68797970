#include "util/jitter_ticker.h"

#include <thread>

#include "util/random.h"

namespace halyard::util {

Duration AddJitter(Duration duration, Duration jitter) {
  if (jitter.ns <= 0) return duration;
  return Duration(duration.ns + RandInt(0, jitter.ns));
}

namespace internal {

std::shared_ptr<Channel<std::chrono::system_clock::time_point>> newJitterTicker(const Context& ctx, Duration base,
                                                                               Duration jitter, size_t capacity) {
  auto ch = MakeChannel<std::chrono::system_clock::time_point>(capacity);
  // Closing on cancellation also frees a send blocked on a full channel.
  std::weak_ptr<Channel<std::chrono::system_clock::time_point>> weak = ch;
  uint64_t id = ctx.OnDone([weak] {
    if (auto c = weak.lock()) c->Close();
  });
  std::thread([ctx, ch, base, jitter, id] {
    while (!ctx.Wait(AddJitter(base, jitter))) {
      if (!ch->Send(std::chrono::system_clock::now())) break;
    }
    ctx.RemoveOnDone(id);
    ch->Close();
  }).detach();
  return ch;
}

}  // namespace internal

std::shared_ptr<Channel<std::chrono::system_clock::time_point>> NewJitterTicker(const Context& ctx,
                                                                               Duration duration,
                                                                               Duration jitter) {
  return internal::newJitterTicker(ctx, duration, jitter, 1);
}

}  // namespace halyard::util
