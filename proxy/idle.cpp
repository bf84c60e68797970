/*
 * Wraps a SockJS session so that it is closed once no activity has come for a set time. Calls pass
 * through to the inner session and stamp the time on their way, while a watcher coroutine sleeps
 * until the last stamp plus the limit and then looks again. Closing from outside sets a flag and
 * cancels the timer, which ends the watcher without a second close. The flag and the stamp are
 * shared under a mutex; the timer is touched only on the strand.
 */
#include "proxy/idle.h"

#include <chrono>
#include <mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/sockjs_codes.h"
#include "zqlog/logger.h"

namespace halyard::proxy {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Activity is a time stamp rather than a hand-over to the watcher, so that
// receives and sends never wait for the watcher and a close never waits
// behind one: the watcher alone re-arms its timer, from the last stamp.
class idleSession final : public sockjs::SockJSSession, public std::enable_shared_from_this<idleSession> {
 public:
  // Members are initialised in declaration order: session_ takes sess over before logger_ asks it
  // for the ID, and strand_ exists before timer_ is built on it.
  idleSession(std::shared_ptr<zqlog::Logger> lgr, std::shared_ptr<sockjs::SockJSSession> sess, Duration maxidle,
              bool readOnly, asio::any_io_executor ex)
      : session_(std::move(sess)),
        logger_(lgr->WithField("session", session_->ID())),
        idleType_(readOnly ? "read" : "read/write"),
        readOnly_(readOnly),
        maxidle_(std::chrono::duration_cast<Clock::duration>(maxidle.chrono())),
        strand_(asio::make_strand(ex)),
        timer_(strand_),
        last_(Clock::now()) {}

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object. The coroutine holds self, so the session lives at least until its watch ends.
  void Start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, idleSessionMain(self), [self](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        self->logger_->Errorf("Error in %s idle session watcher: %s", self->idleType_, ex.what());
      }
    });
  }

  asio::awaitable<Status> Close(uint32_t status, std::string reason) override {
    // The watch ends first, so the watcher does not close the session as idle while this close is
    // under way. A repeated Close still goes on to the inner session.
    closeTouchChannel();
    co_return co_await session_->Close(status, std::move(reason));
  }

  std::string ID() const override { return session_->ID(); }

  asio::awaitable<Result<std::string>> Recv() override {
    // Stamped before and after the wait, but not during it: a Recv that waits for maxidle without
    // other activity lets the session expire.
    touch();
    auto r = co_await session_->Recv();
    touch();
    co_return r;
  }

  asio::awaitable<Status> Send(std::string text) override {
    // In the read-only form sends do not count, so a session that only sends still expires.
    if (!readOnly_) touch();
    auto r = co_await session_->Send(std::move(text));
    if (!readOnly_) touch();
    co_return r;
  }

 private:
  void touch() {
    std::lock_guard lock(mu_);
    if (!closed_) last_ = Clock::now();
  }

  void closeTouchChannel() {
    {
      std::lock_guard lock(mu_);
      // Only the first close posts a cancel.
      if (closed_) return;
      closed_ = true;
    }
    // The timer belongs to the strand; the cancel runs there.
    auto self = shared_from_this();
    asio::post(strand_, [self] { self->timer_.cancel(); });
  }

  // One wait of the timer: true when activity came meanwhile and the watch
  // goes on, false when it ends (closed from above, or idle for maxidle).
  asio::awaitable<bool> waitOnce() {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      // Worked example with a limit of 10 s: a stamp at 0 sets the timer to 10. If a receive
      // stamps 4, the wake-up at 10 finds 10 < 14 and the next wait runs to 14.
      timer_.expires_at(last_ + maxidle_);
    }
    // as_tuple makes a cancelled wait return a value instead of throwing. The value is ignored,
    // because closed_ and last_ decide what happens next. The mutex is not held across the wait.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (closed_) co_return false;
    if (Clock::now() < last_ + maxidle_) co_return true;
    // Tells the watcher that time ran out, as opposed to a close from outside, which also ends the
    // loop.
    expired_ = true;
    co_return false;
  }

  static asio::awaitable<void> idleSessionMain(std::shared_ptr<idleSession> self) {
    bool more = true;
    while (more) more = co_await self->waitOnce();
    if (!self->expired_) co_return;
    self->logger_->Infof("Closing %s idle session", self->idleType_);
    // Goes through this object's own Close, so that later stamps are ignored as after any other
    // close.
    auto st = co_await self->Close(RETIRED, "Maximum idle time reached");
    if (!st && !SessionGone(st.error())) {
      self->logger_->Errorf("Error closing %s idle session: %s", self->idleType_, st.error().Message());
    }
  }

  std::shared_ptr<sockjs::SockJSSession> session_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::string idleType_;
  bool readOnly_;
  Clock::duration maxidle_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;

  std::mutex mu_;  // guards last_, closed_ and expired_
  Clock::time_point last_;
  bool closed_ = false;
  bool expired_ = false;
};

std::shared_ptr<sockjs::SockJSSession> newIdle(std::shared_ptr<zqlog::Logger> lgr,
                                               std::shared_ptr<sockjs::SockJSSession> sess, Duration maxidle,
                                               bool readOnly, asio::any_io_executor ex) {
  auto s = std::make_shared<idleSession>(std::move(lgr), std::move(sess), maxidle, readOnly, std::move(ex));
  // Must follow make_shared, since Start needs the owning pointer.
  s->Start();
  return s;
}

}  // namespace

std::shared_ptr<sockjs::SockJSSession> NewIdleSession(std::shared_ptr<zqlog::Logger> lgr,
                                                      std::shared_ptr<sockjs::SockJSSession> sess, Duration maxidle,
                                                      asio::any_io_executor ex) {
  return newIdle(std::move(lgr), std::move(sess), maxidle, false, std::move(ex));
}

std::shared_ptr<sockjs::SockJSSession> NewIdleReadSession(std::shared_ptr<zqlog::Logger> lgr,
                                                          std::shared_ptr<sockjs::SockJSSession> sess, Duration maxidle,
                                                          asio::any_io_executor ex) {
  return newIdle(std::move(lgr), std::move(sess), maxidle, true, std::move(ex));
}

}  // namespace halyard::proxy
