#include "proxy/idle.h"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/sockjs_codes.h"
#include "sockjs/testing/memory_session.h"
#include "zqlog/capturing_logger.h"

namespace halyard::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sockjs::testing::MemorySession;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sends every 100 ms until until, through s.
asio::awaitable<void> keepSending(std::shared_ptr<sockjs::SockJSSession> s, Clock::time_point until) {
  while (Clock::now() < until) {
    co_await s->Send("tick");
    co_await sleepFor(100ms);
  }
}

using Closes = std::vector<std::pair<uint32_t, std::string>>;
const Closes kRetiredOnce = {{RETIRED, "Maximum idle time reached"}};

class IdleSessionTest : public ::testing::Test {
 protected:
  // Runs the scenario on one I/O thread until it and every task it started end.
  void run(std::function<asio::awaitable<void>()> scenario) {
    auto done = asio::co_spawn(io_, scenario(), asio::use_future);
    io_.run();
    done.get();
  }
  std::shared_ptr<MemorySession> memory(std::string id) { return std::make_shared<MemorySession>(io_.get_executor(), id); }
  bool logged(std::string_view text) {
    for (const auto& m : logger_->Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  asio::io_context io_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
};

TEST_F(IdleSessionTest, QuietSessionClosesWithRetiredAfterMaxIdleAndEndsThePendingReceive) {
  auto inner = memory("s1");
  auto s = NewIdleSession(logger_, inner, 1s, io_.get_executor());
  Clock::duration waited{};
  Result<std::string> got;
  run([&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    got = co_await s->Recv();
    waited = Clock::now() - start;
  });
  EXPECT_EQ(inner->Closes(), kRetiredOnce);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), sockjs::ErrNotOpen));
  EXPECT_GE(waited, 950ms);
  EXPECT_LT(waited, 1500ms);
  EXPECT_TRUE(logged("Closing read/write idle session"));
  EXPECT_FALSE(logged("Error closing"));
}

TEST_F(IdleSessionTest, SendsKeepOnlyTheReadWriteWrapperAlive) {
  auto rwInner = memory("rw");
  auto readInner = memory("r");
  auto rw = NewIdleSession(logger_, rwInner, 400ms, io_.get_executor());
  auto rd = NewIdleReadSession(logger_, readInner, 400ms, io_.get_executor());
  Closes rwAt800, readAt800;
  run([&]() -> asio::awaitable<void> {
    auto until = Clock::now() + 800ms;
    asio::co_spawn(co_await asio::this_coro::executor, keepSending(rw, until), asio::detached);
    asio::co_spawn(co_await asio::this_coro::executor, keepSending(rd, until), asio::detached);
    co_await sleepFor(800ms);
    rwAt800 = rwInner->Closes();
    readAt800 = readInner->Closes();
  });
  EXPECT_EQ(readAt800, kRetiredOnce);
  EXPECT_TRUE(rwAt800.empty());
  // Once the sends stop the read/write wrapper expires too.
  EXPECT_EQ(rwInner->Closes(), kRetiredOnce);
  EXPECT_TRUE(logged("Closing read idle session"));
}

TEST_F(IdleSessionTest, CloseFromAboveEndsTheWatcherAtOnceAndMayBeRepeated) {
  auto inner = memory("s1");
  auto s = NewIdleSession(logger_, inner, 300ms, io_.get_executor());
  Status first, second;
  Clock::duration ran{};
  auto start = Clock::now();
  run([&]() -> asio::awaitable<void> {
    first = co_await s->Close(4702, "bye");
    second = co_await s->Close(4702, "again");
  });
  ran = Clock::now() - start;
  EXPECT_TRUE(first.has_value());
  // The second close reaches the wrapped session, whose own answer comes back.
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(errors::Is(second.error(), sockjs::ErrNotOpen));
  EXPECT_EQ(inner->Closes(), (Closes{{4702, "bye"}, {4702, "again"}}));
  // The watcher did not sit out its timer.
  EXPECT_LT(ran, 250ms);
  EXPECT_FALSE(logged("Closing"));
}

TEST_F(IdleSessionTest, ExpiryOfAnAlreadyClosedSessionLogsNoError) {
  auto inner = memory("s1");
  auto s = NewIdleSession(logger_, inner, 200ms, io_.get_executor());
  run([&]() -> asio::awaitable<void> { co_await inner->Close(4702, "gone below"); });
  EXPECT_EQ(inner->Closes().size(), 2u);
  EXPECT_TRUE(logged("Closing read/write idle session"));
  EXPECT_FALSE(logged("Error closing"));
}

TEST_F(IdleSessionTest, StackedWrappersCloseAtTheFirstExpiryAndOuterSendsTouchTheInner) {
  auto base = memory("s1");
  auto inner = NewIdleSession(logger_, base, 500ms, io_.get_executor());
  auto outer = NewIdleReadSession(logger_, inner, 900ms, io_.get_executor());
  Closes at700;
  run([&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    asio::co_spawn(co_await asio::this_coro::executor, keepSending(outer, start + 1300ms), asio::detached);
    co_await sleepFor(700ms);
    at700 = base->Closes();
  });
  // The inner read/write wrapper would have expired at 500 ms without the
  // sends; the outer read wrapper expires at 900 ms as the browser is silent.
  EXPECT_TRUE(at700.empty());
  ASSERT_FALSE(base->Closes().empty());
  EXPECT_EQ(base->Closes().front(), kRetiredOnce.front());
  EXPECT_TRUE(logged("Closing read idle session"));
}

}  // namespace
}  // namespace halyard::proxy
