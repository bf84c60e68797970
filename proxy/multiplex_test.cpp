#include "proxy/multiplex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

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

TEST(ParseMultiplexMessageTest, ReadsNumberTypeAndPayloadOrRefusesTheFrame) {
  struct Case {
    std::string in;
    int64_t id;
    char type;
    std::string payload;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"0|o|", 0, 'o', "", ""},
      {"3|m|a|b|c", 3, 'm', "a|b|c", ""},
      {"12|m|line\nbreak\r\n", 12, 'm', "line\nbreak\r\n", ""},
      {"7|c|", 7, 'c', "", ""},
      {"x|m|hi", 0, 0, "", "Invalid message format"},
      {"-1|m|hi", 0, 0, "", "Invalid message format"},
      {"1|q|hi", 0, 0, "", "Invalid message format"},
      {"1|m", 0, 0, "", "Invalid message format"},
      {"99999999999999999999|m|hi", 0, 0, "", "channel number 99999999999999999999 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto f = ParseMultiplexMessage(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    EXPECT_EQ(f->Id, c.id);
    EXPECT_EQ(f->Type, c.type);
    EXPECT_EQ(f->Payload, c.payload);
  }
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What the handlers saw, per effective path.
struct Seen {
  bool subapp = false;
  Strings messages;
  std::string end;  // the text of the error that ended the channel's Recv
};

class MultiplexTest : public ::testing::Test {
 protected:
  MultiplexTest() { zqlog::Enable(kRegion); }
  ~MultiplexTest() override { zqlog::Disable(kRegion); }

  // Echoes each message back with "echo:" until the channel's Recv fails;
  // a channel whose path ends in "/closer" closes itself after one message.
  SockJSHandler handler() {
    auto seen = &seen_;
    return [seen](std::shared_ptr<sockjs::SockJSSession> ch, std::string path, bool subapp) -> asio::awaitable<void> {
      return serve(seen, std::move(ch), std::move(path), subapp);
    };
  }
  // One message: false once the channel's Recv failed or a closer had its one.
  static asio::awaitable<bool> serveOne(Seen* s, std::shared_ptr<sockjs::SockJSSession> ch, bool closer) {
    auto r = co_await ch->Recv();
    if (!r) {
      s->end = r.error().Message();
      co_return false;
    }
    s->messages.push_back(*r);
    std::string reply = "echo:" + *r;
    (void)co_await ch->Send(std::move(reply));
    co_return !closer;
  }
  static asio::awaitable<void> serve(std::map<std::string, Seen>* seen, std::shared_ptr<sockjs::SockJSSession> ch,
                                     std::string path, bool subapp) {
    Seen* s = &(*seen)[path];
    s->subapp = subapp;
    bool closer = path.ends_with("/closer");
    bool more = true;
    while (more) more = co_await serveOne(s, ch, closer);
    if (closer) (void)co_await ch->Close(SHUTTING_DOWN, "Brisca connection closed");
  }

  // Runs a multiplex server over a session that receives msgs, then waits a
  // moment and lets the browser go when hangup.
  void run(Strings msgs, bool hangup = true) {
    parent_ = std::make_shared<MemorySession>(io_.get_executor(), "sess-1");
    for (auto& m : msgs) parent_->Deliver(m);
    extractor::Parameters params;
    params.Subapp = false;
    auto server = NewMultiplexServer(logger_, std::make_shared<zqlog::DebugLogger>(logger_, kRegion), parent_,
                                     "/content/abc", params, handler());
    auto parent = parent_;
    auto done = asio::co_spawn(io_, server->Run(), asio::use_future);
    if (hangup) {
      asio::co_spawn(
          io_,
          [parent]() -> asio::awaitable<void> {
            co_await sleepFor(100ms);
            parent->Hangup();
          },
          asio::detached);
    }
    io_.run();
    done.get();
  }
  bool logged(std::string_view text) {
    for (const auto& m : logger_->Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static constexpr zqlog::ProductRegion kRegion = 10;
  asio::io_context io_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
  std::shared_ptr<MemorySession> parent_;
  std::map<std::string, Seen> seen_;
};

TEST_F(MultiplexTest, RoutesFramesToTheirChannelsAndTerminatesThemWhenTheBrowserLeaves) {
  run({"0|o|", "1|o|/app/sub/__sockjs__/s=true/123/abc", "2|o|/other/__sockjs__/s=yes", "0|m|hello",
       "1|m|a|b\nc", "2|m|x", "1|c|", "0|m|again"});
  ASSERT_EQ(seen_.size(), 3u);
  const Seen& main = seen_["/content/abc"];
  EXPECT_FALSE(main.subapp);
  EXPECT_EQ(main.messages, (Strings{"hello", "again"}));
  // The browser went away: the open channel hears why.
  EXPECT_EQ(main.end, "EOF");
  const Seen& sub = seen_["/content/abc//app/sub"];
  EXPECT_TRUE(sub.subapp);
  EXPECT_EQ(sub.messages, Strings{"a|b\nc"});
  EXPECT_EQ(sub.end, "EOF");
  const Seen& other = seen_["/content/abc//other"];
  EXPECT_FALSE(other.subapp);
  EXPECT_TRUE(logged("Unable to find subapp status in URL: /other/__sockjs__/s=yes"));
  EXPECT_EQ(parent_->Sent(), (Strings{"0|m|echo:hello", "1|m|echo:a|b\nc", "2|m|echo:x", "0|m|echo:again"}));
}

TEST_F(MultiplexTest, ProtocolErrorsEndTheSessionWith4704AndReachOpenChannels) {
  struct Case {
    Strings msgs;
    std::string reason;
    bool channelOpen;  // channel 0 is open when the error comes
  };
  const std::vector<Case> cases = {
      {{"0|o|", "0|o|"}, "invalid message type 'o' on already-open channel", true},
      {{"0|o|", "0|c|", "0|m|hi"}, "invalid message type 'm' on nonexistent or closed channel", false},
      {{"5|c|"}, "invalid message type 'c' on nonexistent or closed channel", false},
      {{"0|o|", "x|m|hi"}, "Invalid message format", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    seen_.clear();
    io_.restart();
    run(c.msgs, false);
    EXPECT_EQ(parent_->Closes(), (Closes{{BAD_PROTOCOL, c.reason}}));
    if (c.channelOpen) {
      EXPECT_EQ(seen_["/content/abc"].end, c.reason);
    }
  }
}

TEST_F(MultiplexTest, ChannelCloseTellsTheBrowserWhyAndEndsTheWholeSession) {
  run({"4|o|/closer", "4|m|one"}, false);
  EXPECT_EQ(parent_->Sent(), (Strings{"4|m|echo:one", R"(4|c|{"code":4702,"reason":"Brisca connection closed"})"}));
  ASSERT_FALSE(parent_->Closes().empty());
  EXPECT_EQ(parent_->Closes().front(), (std::pair<uint32_t, std::string>{4702, "Brisca connection closed"}));
}

}  // namespace
}  // namespace halyard::proxy
