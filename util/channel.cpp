/*
 * Waits on several sources at once and returns the index of the one that fired, or -1 on timeout
 * or cancellation. A first pass polls the sources without waiting; if none is ready, one waiter is
 * queued on them and the thread sleeps until its fired field is set or the deadline passes. Both
 * public overloads end in this same routine.
 */
#include "util/channel.h"

#include <chrono>
#include <random>
#include <vector>

#include "util/internal/max_wait.h"

namespace halyard::util {

namespace detail {

namespace {

// The generator is per thread, so no lock is needed. With n = 3 and a start of 2, the caller's
// scan visits 2, 0, 1.
size_t randomStart(size_t n) {
  if (n < 2) return 0;
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng() % n;
}

}  // namespace

SelectResult SelectImpl(std::span<SelectSource* const> sources, std::optional<Duration> timeout,
                        const Context* ctx) {
  const size_t n = sources.size();
  // A timeout above kMaxWait counts as no timeout, so adding it to the clock cannot overflow.
  const bool timed = timeout.has_value() && timeout->ns <= internal::kMaxWait;
  const int64_t waitNs = timed ? timeout->ns : 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(waitNs);

  // Fast path: something ready now, starting at a random case for fairness.
  const size_t start = randomStart(n);
  for (size_t i = 0; i < n; i++) {
    size_t k = (start + i) % n;
    Poll p = sources[k]->TryRecv();
    if (p != Poll::kEmpty) {
      return {static_cast<int>(k), p == Poll::kValue ? RecvStatus::kValue : RecvStatus::kClosed};
    }
  }
  // Checked after the scan, so a ready source wins over a canceled context, and a zero timeout
  // still polls once.
  if (ctx && ctx->Done()) return {-1, RecvStatus::kCanceled};
  if (timed && waitNs <= 0) return {-1, RecvStatus::kTimeout};

  // Shared with the context callback, which may still run after we return.
  auto w = std::make_shared<Waiter>();
  size_t queued = 0;
  while (queued < n) {
    bool claimed = sources[queued]->Enqueue(w.get(), static_cast<int>(queued));
    queued++;
    // The count already includes this source, so it is dequeued below like the others.
    if (claimed) break;
  }
  uint64_t cb = 0;
  if (ctx) {
    cb = ctx->OnDone([w] {
      std::lock_guard lock(w->m);
      if (w->fired == kNotFired) {
        w->fired = kCanceled;
        w->cv.notify_one();
      }
    });
  }
  int fired;
  bool closed;
  {
    std::unique_lock lock(w->m);
    auto ready = [&] { return w->fired != kNotFired; };
    if (timed) {
      // The predicate is tested once more at the deadline with the lock held, so a source that
      // fired just in time still beats the timeout.
      if (!w->cv.wait_until(lock, until, ready)) w->fired = kTimedOut;
    } else {
      w->cv.wait(lock, ready);
    }
  }
  if (ctx) ctx->RemoveOnDone(cb);
  // Sources were given a raw pointer, so each must let go of the waiter before this function drops
  // its reference.
  for (size_t i = 0; i < queued; i++) sources[i]->Dequeue(w.get());
  {
    std::lock_guard lock(w->m);
    fired = w->fired;
    closed = w->closed;
  }
  if (fired == kTimedOut) return {-1, RecvStatus::kTimeout};
  if (fired == kCanceled) return {-1, RecvStatus::kCanceled};
  return {fired, closed ? RecvStatus::kClosed : RecvStatus::kValue};
}

}  // namespace detail

namespace {

SelectResult selectCases(const Context* ctx, std::initializer_list<SelectCase> cases,
                         std::optional<Duration> timeout) {
  std::vector<detail::SelectSource*> sources;
  sources.reserve(cases.size());
  for (const SelectCase& c : cases) sources.push_back(c.source());
  return detail::SelectImpl(sources, timeout, ctx);
}

}  // namespace

SelectResult Select(std::initializer_list<SelectCase> cases, std::optional<Duration> timeout) {
  return selectCases(nullptr, cases, timeout);
}

SelectResult Select(const Context& ctx, std::initializer_list<SelectCase> cases,
                    std::optional<Duration> timeout) {
  return selectCases(&ctx, cases, timeout);
}

}  // namespace halyard::util
