#include "proxy/robust.h"

#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "proxy/buffer/message_buffer.h"
#include "proxy/sockjs_codes.h"
#include "sockjs/testing/memory_session.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"

namespace halyard::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sockjs::testing::MemorySession;
using Closes = std::vector<std::pair<uint32_t, std::string>>;
using Strings = std::vector<std::string>;

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

const RobustOwner kAlice{"app-1", "user-alice"};
const RobustOwner kBob{"app-1", "user-bob"};

asio::awaitable<bool> readOne(std::shared_ptr<sockjs::SockJSSession> s, Strings* got, Error* end) {
  auto r = co_await s->Recv();
  if (!r) {
    *end = r.error();
    co_return false;
  }
  got->push_back(*r);
  co_return true;
}

// Reads s until it fails, keeping bodies and the failure.
asio::awaitable<void> readAll(std::shared_ptr<sockjs::SockJSSession> s, Strings* got, Error* end) {
  bool more = true;
  while (more) more = co_await readOne(s, got, end);
}

class RobustTest : public ::testing::Test {
 protected:
  void run(std::function<asio::awaitable<void>()> scenario) {
    auto done = asio::co_spawn(io_, scenario(), asio::use_future);
    io_.run();
    done.get();
  }
  std::shared_ptr<MemorySession> conn(std::string id) { return std::make_shared<MemorySession>(io_.get_executor(), id); }
  void makeServer(std::chrono::milliseconds maxwait, std::size_t limit = buffer::kDefaultLimit) {
    server_ = NewRobustServer(logger_, std::make_shared<zqlog::DebugLogger>(logger_, 10), 50ms, maxwait, limit);
  }
  asio::awaitable<Result<RobustConnected>> connect(std::shared_ptr<MemorySession> c, std::string id, bool opened,
                                                   RobustOwner owner = kAlice) {
    extractor::Parameters p;
    p.RobustId = std::move(id);
    p.RobustOpened = opened;
    co_return co_await server_->Connect(c, p, std::move(owner));
  }
  // The error ending the first receive of a session whose browser's first
  // message (after a resumption, when resume) is first.
  asio::awaitable<Error> protocolError(bool resume, std::string first, std::string id) {
    auto c = conn("a");
    auto session = (co_await connect(c, id, false)).value().Session;
    if (resume) {
      c->Deliver("0#opened");
      (void)co_await session->Recv();
      c->Hangup();
      auto c2 = conn("b");
      (void)co_await connect(c2, id, true);
      c2->Deliver(first);
    } else {
      c->Deliver(first);
    }
    auto r = co_await session->Recv();
    (void)co_await session->Close(BAD_PROTOCOL, "done");
    if (r.has_value()) co_return errors::New("no error: " + *r);
    co_return r.error();
  }

  asio::io_context io_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::shared_ptr<RobustServer> server_;
};

TEST_F(RobustTest, ResumedSessionGetsContinueAndLosesNoMessage) {
  makeServer(2000ms);
  auto c1 = conn("sock-1");
  auto c2 = conn("sock-2");
  Strings got;
  Error end;
  Strings c1Sent, c2Sent;
  bool attached = true;
  run([&]() -> asio::awaitable<void> {
    auto s = (co_await connect(c1, "r1", false)).value();
    attached = s.Attached;
    auto session = s.Session;
    asio::co_spawn(co_await asio::this_coro::executor, readAll(session, &got, &end), asio::detached);
    (void)co_await session->Send("a");
    (void)co_await session->Send("b");
    (void)co_await session->Send("c");
    c1->Deliver("ACK 2");
    c1->Deliver("0#hi");
    co_await sleepFor(1200ms);
    c1->Hangup();
    co_await sleepFor(100ms);
    (void)co_await session->Send("d");  // while down: retained only
    c1Sent = c1->Sent();
    auto again = (co_await connect(c2, "r1", true)).value();
    EXPECT_TRUE(again.Attached);
    EXPECT_EQ(again.Session, session);
    c2->Deliver("CONTINUE 2");
    c2->Deliver("1#there");
    co_await sleepFor(200ms);
    c2Sent = c2->Sent();
    (void)co_await session->Close(4702, "done");
  });
  EXPECT_FALSE(attached);
  EXPECT_EQ(c1Sent, (Strings{"0#a", "1#b", "2#c", "ACK 1"}));
  // The browser saw up to 1; everything from 2 on comes again, in order.
  ASSERT_GE(c2Sent.size(), 3u);
  EXPECT_EQ((Strings(c2Sent.begin(), c2Sent.begin() + 3)), (Strings{"CONTINUE 1", "2#c", "3#d"}));
  EXPECT_EQ(got, (Strings{"hi", "there"}));
  EXPECT_TRUE(errors::Is(end, ErrConnectionClosed)) << end.Message();
  EXPECT_EQ(c2->Closes(), (Closes{{4702, "done"}}));
}

TEST_F(RobustTest, RefusesConnectionsThatMayNotJoinASession) {
  makeServer(2000ms);
  struct Case {
    std::string name;
    std::string id;
    bool opened;
    RobustOwner owner;
    uint32_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no identifier", "", false, kAlice, 4704, "Invalid URL path for connection"},
      {"unknown with o", "never", true, kAlice, 4705, "Session no longer exists on the server"},
      {"n for a session past its first message", "live", false, kAlice, 4705, "Session ID already exists on the server: 'live'"},
      {"another viewer with o", "live", true, kBob, 4705, "Session no longer exists on the server"},
      {"another viewer with n, even while nascent", "young", false, kBob, 4705, "Session ID already exists on the server: 'young'"},
      {"another content item with o", "live", true, RobustOwner{"app-2", "user-alice"}, 4705, "Session no longer exists on the server"},
  };
  std::vector<Result<RobustConnected>> results;
  Closes liveCloses;
  run([&]() -> asio::awaitable<void> {
    auto liveConn = conn("live-1");
    auto live = (co_await connect(liveConn, "live", false)).value().Session;
    liveConn->Deliver("0#first");
    (void)co_await live->Recv();
    (void)co_await connect(conn("young-1"), "young", false);
    std::size_t i = 0;
    while (i < cases.size()) {
      results.push_back(co_await connect(conn("new"), cases[i].id, cases[i].opened, cases[i].owner));
      i++;
    }
    liveCloses = liveConn->Closes();
    (void)co_await live->Close(4702, "done");
  });
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(results[i].has_value());
    const auto* re = errors::As<ReconnectError>(results[i].error());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Code, cases[i].code);
    EXPECT_EQ(re->Message(), cases[i].text);
  }
  // Refusals leave the existing session alone.
  EXPECT_TRUE(liveCloses.empty());
}

TEST_F(RobustTest, NewConnectionOfANascentSessionRestartsItFromTheFirstMessage) {
  makeServer(2000ms);
  auto c1 = conn("sock-1");
  auto c2 = conn("sock-2");
  Strings got;
  Error end;
  run([&]() -> asio::awaitable<void> {
    auto session = (co_await connect(c1, "r1", false)).value().Session;
    asio::co_spawn(co_await asio::this_coro::executor, readAll(session, &got, &end), asio::detached);
    (void)co_await session->Send("x");
    (void)co_await session->Send("y");
    // The browser reconnects before the server noticed the first connection go.
    auto again = (co_await connect(c2, "r1", false)).value();
    EXPECT_TRUE(again.Attached);
    co_await sleepFor(100ms);
    EXPECT_EQ(session->ID(), "sock-2");
    c2->Deliver("0#hello");
    co_await sleepFor(100ms);
    (void)co_await session->Close(4702, "done");
  });
  EXPECT_EQ(c2->Sent(), (Strings{"0#x", "1#y"}));
  // The receive that waited on the first connection retired it and moved on.
  EXPECT_EQ(c1->Closes(), (Closes{{RETIRED, "The robust session got a newer SockJS connection."}}));
  EXPECT_EQ(got, Strings{"hello"});
}

TEST_F(RobustTest, ProtocolErrorsEndTheReceiveWithTheirTexts) {
  makeServer(2000ms);
  struct Case {
    std::string name;
    bool resume;
    std::string first;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"lower-case id", false, "1f#x", "Invalid robust-message, no msg-id found"},
      {"line feed in the body", false, "0#a\nb", "Invalid robust-message, no msg-id found"},
      {"acknowledging unsent messages", false, "ACK 3", "Discard position id too big"},
      {"message in place of CONTINUE", true, "0#x", "Robust protocol error: Expected CONTINUE message"},
      {"CONTINUE past the next id", true, "CONTINUE 9", "Message id larger than expected"},
  };
  std::vector<Error> errs;
  run([&]() -> asio::awaitable<void> {
    std::size_t i = 0;
    while (i < cases.size()) {
      errs.push_back(co_await protocolError(cases[i].resume, cases[i].first, "r" + std::to_string(i)));
      i++;
    }
  });
  ASSERT_EQ(errs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(errs[i].Message(), cases[i].err);
  }
}

TEST_F(RobustTest, SessionExpiresAfterMaxwaitAndItsIdentifierIsFreeAgain) {
  makeServer(300ms);
  auto c1 = conn("sock-1");
  Strings got;
  Error end;
  std::chrono::steady_clock::duration waited{};
  Result<RobustConnected> resumed, renewed;
  run([&]() -> asio::awaitable<void> {
    auto session = (co_await connect(c1, "r1", false)).value().Session;
    c1->Hangup();
    auto start = std::chrono::steady_clock::now();
    co_await readAll(session, &got, &end);
    waited = std::chrono::steady_clock::now() - start;
    resumed = co_await connect(conn("sock-2"), "r1", true);
    renewed = co_await connect(conn("sock-3"), "r1", false);
    (void)co_await renewed->Session->Close(4702, "done");
  });
  EXPECT_TRUE(errors::Is(end, ErrConnectionClosed));
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 600ms);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().Message(), "Session no longer exists on the server");
  ASSERT_TRUE(renewed.has_value());
  EXPECT_FALSE(renewed->Attached);
}

TEST_F(RobustTest, BrowserThatNeverAcknowledgesIsClosedAtTheBufferLimit) {
  makeServer(2000ms, 20);
  auto c1 = conn("sock-1");
  std::vector<Status> sends;
  run([&]() -> asio::awaitable<void> {
    auto session = (co_await connect(c1, "r1", false)).value().Session;
    std::size_t i = 0;
    while (i < 4) {
      sends.push_back(co_await session->Send("12345678"));  // 10 bytes tagged
      i++;
    }
  });
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_TRUE(sends[0].has_value());
  EXPECT_TRUE(sends[1].has_value());
  ASSERT_FALSE(sends[2].has_value());
  EXPECT_TRUE(errors::Is(sends[2].error(), buffer::ErrBufferLimit));
  EXPECT_TRUE(errors::Is(sends[3].error(), sockjs::ErrNotOpen));
  // Nothing unacknowledged went missing before the close.
  EXPECT_EQ(c1->Sent(), (Strings{"0#12345678", "1#12345678"}));
  EXPECT_EQ(c1->Closes(), (Closes{{BAD_PROTOCOL, "Message buffer limit exceeded"}}));
}

}  // namespace
}  // namespace halyard::proxy
