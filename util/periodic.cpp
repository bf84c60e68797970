/*
 * Drives each loop by turns: a countdown marks a pass as due, and the pass, run on the shared
 * threads, arms the next countdown before doing its work. A loop's own mutex guards its flags and
 * countdown, while mu_ guards the list of loops. Once stopped is set, by the context or by Join,
 * the cycle ends.
 */
#include "util/periodic.h"

#include "util/jitter_ticker.h"
#include "util/timer_service.h"

namespace halyard::util {

struct PeriodicLoops::loop {
  Duration every;
  Duration jitter;
  Context ctx;
  uint64_t doneID = 0;
  std::mutex m;
  std::function<void()> pass;
  std::shared_ptr<Countdown> next;
  bool running = false;
  bool pending = false;  // a period ended while the pass ran
  bool stopped = false;

  void stopLocked() {
    stopped = true;
    if (next) next->Cancel();
    next.reset();
  }
};

PeriodicLoops::PeriodicLoops(std::string name, std::chrono::milliseconds idle, size_t keep)
    : threads_(std::move(name), idle, keep) {}

PeriodicLoops::~PeriodicLoops() { Join(); }

void PeriodicLoops::Start(const Context& ctx, Duration every, Duration jitter, bool atStart,
                          std::function<void()> pass) {
  auto l = std::make_shared<loop>();
  l->every = every;
  l->jitter = jitter;
  l->ctx = ctx;
  l->pass = std::move(pass);
  {
    std::lock_guard lock(mu_);
    loops_.push_back(l);
  }
  std::weak_ptr<loop> weak = l;
  // Registered before l->m is taken, because the callback locks that mutex itself.
  const uint64_t id = ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->m);
      s->stopLocked();
    }
  });
  std::lock_guard lock(l->m);
  l->doneID = id;
  // The callback may have run before this lock was taken; a stopped loop must not be armed.
  if (l->stopped) return;
  if (atStart) {
    l->running = true;
    threads_.Run([this, l] { runPasses(l); });
  } else {
    armLocked(l);
  }
}

void PeriodicLoops::armLocked(const std::shared_ptr<loop>& l) {
  l->next = Timers().After(AddJitter(l->every, l->jitter), [this, weak = std::weak_ptr<loop>(l)] {
    std::shared_ptr<loop> s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->m);
    if (s->stopped) return;
    if (s->running) {
      // Nothing is armed here. The pass that takes up the pending period arms the next countdown,
      // so a long pass gathers one extra pass, not several.
      s->pending = true;
      return;
    }
    s->running = true;
    threads_.Run([this, s] { runPasses(s); });
  });
}

void PeriodicLoops::runPasses(const std::shared_ptr<loop>& l) {
  std::unique_lock lock(l->m);
  while (!l->stopped) {
    l->pending = false;
    // The next period counts from this pass's start.
    armLocked(l);
    // Unlocked while the pass runs, so that a countdown or a stop can still set its flag.
    lock.unlock();
    l->pass();
    lock.lock();
    if (!l->pending) break;
  }
  l->running = false;
}

void PeriodicLoops::Join() {
  std::vector<std::shared_ptr<loop>> loops;
  {
    std::lock_guard lock(mu_);
    loops.swap(loops_);
  }
  for (const auto& l : loops) {
    std::lock_guard lock(l->m);
    l->stopLocked();
  }
  threads_.Wait();
  for (const auto& l : loops) {
    l->ctx.RemoveOnDone(l->doneID);
    std::lock_guard lock(l->m);
    // Cleared after the wait, since a pass under way is still using it.
    l->pass = nullptr;
  }
}

}  // namespace halyard::util
