#include "util/timer_service.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/detached.h"
#include "util/io_adaptors.h"
#include "util/thread_name.h"

namespace halyard::util {
namespace {

namespace asio = boost::asio;

// An action that throws is reported and ends nothing else.
void runLogged(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    Warn(std::string("Warning: a timer's action failed: ") + e.what());
  } catch (...) {
    Warn("Warning: a timer's action failed by an unknown exception");
  }
}

class countdown final : public Countdown, public std::enable_shared_from_this<countdown> {
 public:
  countdown(asio::io_context& ioc, std::function<void()> action) : timer_(ioc), action_(std::move(action)) {}

  void arm(Duration delay, std::shared_ptr<countdown> self) {
    timer_.expires_after(delay.chrono());
    timer_.async_wait([self = std::move(self)](const boost::system::error_code& ec) {
      std::function<void()> action = std::move(self->action_);
      self->action_ = nullptr;
      if (ec || self->cancelled_.load()) return;
      runLogged(action);
    });
  }

  void Cancel() override {
    if (cancelled_.exchange(true)) return;
    // The timer is touched on the service's thread only; cancelling it
    // there lets go of the action's captures at once.
    asio::post(timer_.get_executor(), [self = weak_from_this()] {
      if (auto c = self.lock()) c->timer_.cancel();
    });
  }

 private:
  asio::steady_timer timer_;
  std::function<void()> action_;
  std::atomic<bool> cancelled_{false};
};

class timerService final : public TimerService {
 public:
  timerService() : work_(asio::make_work_guard(ioc_)), thread_([this] {
        NameThisThread("halyard-timers");
        ioc_.run();
      }) {}
  ~timerService() override { Stop(); }

  void Stop() {
    std::lock_guard lock(stopMu_);
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<Countdown> After(Duration delay, std::function<void()> action) override {
    auto c = std::make_shared<countdown>(ioc_, std::move(action));
    // Armed on the service's thread, which alone touches the timer; after
    // Stop the post is never run.
    asio::post(ioc_, [c, delay] { c->arm(delay, c); });
    return c;
  }

 private:
  std::mutex stopMu_;
  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Cancels its inner countdown and keeps the action from running once the
// caller's lock is held.
class lockedCountdown final : public Countdown {
 public:
  void Cancel() override {
    cancelled->store(true);
    if (inner) inner->Cancel();
  }
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Countdown> inner;
};

}  // namespace

std::shared_ptr<Countdown> TimerService::afterLocked(Duration delay, lockOps ops, std::function<void()> action) {
  struct locked {
    lockOps ops;
    std::function<void()> action;
    // With the lock taken: the action, unless a Cancel made under the same
    // lock came first, as the caller counts on.
    void runTaken(const std::atomic<bool>& cancelled) {
      struct unlocker {
        lockOps& o;
        ~unlocker() { o.unlock(); }
      } u{ops};
      if (!cancelled.load()) action();
    }
  };
  auto c = std::make_shared<lockedCountdown>();
  auto l = std::make_shared<locked>(locked{std::move(ops), std::move(action)});
  c->inner = After(delay, [cancelled = c->cancelled, l] {
    if (l->ops.tryLock()) {
      l->runTaken(*cancelled);
      return;
    }
    util::Detach([cancelled, l] {
      l->ops.lock();
      runLogged([&] { l->runTaken(*cancelled); });
    });
  });
  return c;
}

namespace {

timerService& processTimers() {
  // Never destroyed: countdowns may still be armed by code that runs while
  // the process exits; StopTimers ends the thread first.
  static timerService* service = new timerService();
  return *service;
}

}  // namespace

TimerService& Timers() { return processTimers(); }

void StopTimers() { processTimers().Stop(); }

std::unique_ptr<TimerService> NewTimerService() { return std::make_unique<timerService>(); }

}  // namespace halyard::util
