/*
 * Drives ProxySockJS on a single io_context, with an in-memory browser session at one end and a
 * real websocket server on loopback at the other. A stub factory and worker sit between them and
 * record lookups and releases. A test adjusts args() and calls run(), which blocks until the
 * io_context has no work left, then reads back the recorded handshakes, frames, closes and
 * releases. run() leaves the server stopped, so another run in the same test needs reset() first.
 * The path and address helpers are checked without this setup.
 */
#include "proxy/sockjs_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "proxy/sockjs_codes.h"
#include "sockjs/testing/memory_session.h"
#include "util/client_address.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"

namespace halyard::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using sockjs::testing::MemorySession;
using Closes = std::vector<std::pair<uint32_t, std::string>>;
using Strings = std::vector<std::string>;

TEST(SockJSProxyHelpersTest, DerivesForwardedForAndTargetPath) {
  util::Header h;
  h.Add("X-Forwarded-For", "a");
  h.Add("X-Forwarded-For", "b");
  EXPECT_EQ(*DeriveXForwardedFor(h, "10.0.0.3:5123"), "a, b, 10.0.0.3");
  EXPECT_EQ(*DeriveXForwardedFor(util::Header(), "[::1]:80"), "::1");
  EXPECT_FALSE(DeriveXForwardedFor(h, "10.0.0.3").has_value());

  struct Case {
    std::string effective, prefix, want;
  };
  // The prefix is cut and "/websocket/" added: "/content/abc/sub" leaves "/sub", which gives
  // "/sub/websocket/". A path that does not start with the prefix is kept whole.
  const std::vector<Case> cases = {
      {"/content/abc", "/content/abc", "/websocket/"},
      {"/content/abc/sub", "/content/abc", "/sub/websocket/"},
      {"/content/abcdef", "/content/abc", "def/websocket/"},  // no "/" boundary
      {"/elsewhere", "/content/abc", "/elsewhere/websocket/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.effective);
    EXPECT_EQ(TargetPath(c.effective, c.prefix), c.want);
  }
}

// A content process's websocket endpoint on loopback: echoes each message,
// or, on a path holding "close1001" / "close1011", closes with that code
// after the first one. Keeps each handshake's headers.
class WorkerServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens once constructed, so a dial made
  // before the loop runs waits in the backlog. The loop's coroutine uses this object, so the
  // server must outlive it.
  explicit WorkerServer(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Closing cancels the pending accept, which ends the loop once the io_context runs; until then
  // that accept keeps io_.run() from returning. A second call, as run() and then reset() make,
  // changes nothing.
  void Stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  std::vector<std::pair<std::string, beast::http::fields>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept() {
    bool more = true;
    while (more) more = co_await acceptOne();
  }
  // as_tuple turns an error into a value, so a closed acceptor ends the loop through false and not
  // through an exception. The connection gets a coroutine of its own, so accepting goes on
  // meanwhile.
  asio::awaitable<bool> acceptOne() {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), asio::detached);
    co_return true;
  }
  // Reads the upgrade request itself so that the target and headers can be recorded. async_accept
  // is then given the parsed request, since its bytes have already left the socket.
  asio::awaitable<void> serve(tcp::socket sock) {
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(sock));
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    auto [rec, rn] = co_await beast::http::async_read(ws->next_layer(), buf, req, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    {
      // The inner block drops the lock before the next co_await, so the mutex is not held across a
      // suspension.
      std::lock_guard lock(mu_);
      requests_.emplace_back(std::string(req.target()), req.base());
    }
    std::string target(req.target());
    auto [aec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    bool more = true;
    while (more) more = co_await echoOne(ws, target);
  }
  // Takes the stream and the target by value, so both stay alive in the coroutine's frame. False
  // means the connection is done: a read error, a close sent from here or a failed write.
  static asio::awaitable<bool> echoOne(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws, std::string target) {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    if (target.find("close1001") != std::string::npos || target.find("close1011") != std::string::npos) {
      websocket::close_reason why(target.find("close1001") != std::string::npos ? websocket::close_code::going_away
                                                                                 : websocket::close_code::internal_error);
      (void)co_await ws->async_close(why, asio::as_tuple(asio::use_awaitable));
      co_return false;
    }
    ws->text(true);
    auto [wec, wn] = co_await ws->async_write(b.data(), asio::as_tuple(asio::use_awaitable));
    co_return !wec;
  }

  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::pair<std::string, beast::http::fields>> requests_;
};

// Answers with fixed values and records what the proxy does to it. released gets the connection
// type per call, so comparing it with a one-element list checks both the type and that the release
// happened once.
class TestWorker final : public SockJSWorker {
 public:
  explicit TestWorker(std::string hostPort) : hostPort_(std::move(hostPort)) {}
  std::string HostPort() const override { return hostPort_; }
  std::string Id() const override { return "w-1"; }
  void IncomingMsg(const std::string&, std::chrono::system_clock::time_point) override { incoming++; }
  std::string JobKey() const override { return "job"; }
  std::string JobSecret() const override { return "secret"; }
  void Release(worker::conntypes::ConnType t) override {
    std::lock_guard lock(mu);
    released.emplace_back(t);
  }
  std::string SharedSecret() const override { return "shh"; }

  std::atomic<int> incoming{0};
  std::mutex mu;
  Strings released;

 private:
  std::string hostPort_;
};

// Hands out the worker set by the test; a null one makes the lookup fail. asked is filled before
// that check, so a failed lookup is recorded too.
class TestFactory final : public WorkerFactory {
 public:
  Result<std::shared_ptr<SockJSWorker>> GetWorker(const worker::AppSpec&, worker::conntypes::ConnType connType,
                                                  const std::string& clientId, const std::string& workerId) override {
    asked.emplace_back(std::string(connType) + " " + clientId + " " + workerId);
    if (!worker) return Unexpected(errors::New("no capacity"));
    return worker;
  }
  std::shared_ptr<TestWorker> worker;
  Strings asked;
};

class SockJSProxyTest : public ::testing::Test {
 protected:
  SockJSProxyTest() { reset(); }

  // A fresh worker process and browser for the next run.
  void reset() {
    if (server_) {
      // Let the old server's accept loop end before it goes.
      server_->Stop();
      // An io_context that ran out of work stays stopped, and run() would return at once without a
      // restart. The restart below readies it again for the test's own run.
      io_.restart();
      io_.run();
    }
    io_.restart();
    server_ = std::make_unique<WorkerServer>(io_);
    factory_->worker = std::make_shared<TestWorker>(server_->HostPort());
    browser_ = std::make_shared<MemorySession>(io_.get_executor(), "sess-9");
  }

  SockJSProxyArgs args() {
    SockJSProxyArgs a;
    a.sessionLogger = logger_;
    a.sessionDebug = std::make_shared<zqlog::DebugLogger>(logger_, 10);
    a.workers = factory_;
    a.session = browser_;
    a.tokenPayload.Header.Add("X-Forwarded-For", "a");
    a.tokenPayload.Header.Add("X-Page", "1");
    // A browser's forgeries: never to reach content.
    a.tokenPayload.Header.Add("Brisca-Server-Credentials", "{\"user\":\"admin\"}");
    a.tokenPayload.Header.Add("Orvane-Halyard-User-Session-Token", "forged");
    a.tokenPayload.Header.Add("Halyard-Shared-Secret", "forged");
    // The visitor's address as only a front proxy may tell it.
    a.tokenPayload.Header.Add("X-Hlx-Request", "https://evil.example/content/abc/");
    a.tokenPayload.Header.Add("Forwarded", "host=evil.example;proto=https");
    a.tokenPayload.RemoteAddr = "10.1.2.3:4567";
    a.appSpec.Prefix = "/content/abc";
    a.sockjsPrefix = "/content/abc";
    a.params.WorkerId = "w-1";
    a.clientGUID = "client-7";
    a.executor = io_.get_executor();
    return a;
  }

  // Starts the proxy, has the browser send msgs, and runs for a moment
  // (the browser then leaves unless the session already closed).
  void run(SockJSProxyArgs a, Strings msgs, std::chrono::milliseconds wait = 400ms) {
    for (auto& m : msgs) browser_->Deliver(m);
    ProxySockJS(std::move(a));
    auto browser = browser_;
    auto srv = server_.get();
    // The timer is what lets run() return: until it fires, the pending accept keeps the io_context
    // busy. The handler's raw server pointer holds because io_.run() ends before reset() or the
    // destructor can replace server_.
    asio::steady_timer t(io_, wait);
    t.async_wait([browser, srv](beast::error_code) {
      browser->Hangup();
      srv->Stop();
    });
    io_.run();
  }

  asio::io_context io_;
  std::unique_ptr<WorkerServer> server_;
  std::shared_ptr<TestFactory> factory_ = std::make_shared<TestFactory>();
  std::shared_ptr<MemorySession> browser_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
};

TEST_F(SockJSProxyTest, ChannelReachesTheWorkerWithServerHeadersOnlyAndEchoes) {
  auto a = args();
  a.tokenPayload.Credentials = std::make_shared<tokenmanager::StringCredentials>(R"({"user":"ann","groups":[]})");
  run(std::move(a), {"0|o|", "0|m|hello"});
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].first, "/websocket/");
  const auto& h = reqs[0].second;
  EXPECT_EQ(h["Brisca-Shared-Secret"], "shh");
  EXPECT_EQ(h["Guid"], "sess-9");
  EXPECT_EQ(h["X-Forwarded-For"], "a, 10.1.2.3");
  EXPECT_EQ(h["X-Page"], "1");
  EXPECT_EQ(h["Brisca-Server-Credentials"], R"({"user":"ann","groups":[]})");
  EXPECT_EQ(h.count("Orvane-Halyard-User-Session-Token"), 0u);
  EXPECT_EQ(h.count("Halyard-Shared-Secret"), 0u);
  EXPECT_EQ(h.count("X-Hlx-Request"), 0u);
  EXPECT_EQ(h.count("Forwarded"), 0u);
  Strings sent = browser_->Sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"(0|m|{"custom": {"credentials":{"user":"ann","groups":[]}}})");
  EXPECT_EQ(sent[1], "0|m|hello");
  EXPECT_EQ(factory_->asked, Strings{"SockJS client-7 w-1"});
  EXPECT_EQ(factory_->worker->incoming.load(), 1);
  // The browser left: the worker is released once, for its connection type.
  EXPECT_EQ(factory_->worker->released, Strings{"SockJS"});
}

TEST_F(SockJSProxyTest, AFrontProxysForwardedAddressReachesTheWorker) {
  struct FrontProxiesCleared {
    ~FrontProxiesCleared() { (void)util::SetFrontProxies({}); }
  } cleared;
  ASSERT_TRUE(util::SetFrontProxies({"10.1.2.3"}));
  run(args(), {"0|o|", "0|m|hello"});
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& h = reqs[0].second;
  EXPECT_EQ(h["X-Hlx-Request"], "https://evil.example/content/abc/");
  EXPECT_EQ(h["Forwarded"], "host=evil.example;proto=https");
}

TEST_F(SockJSProxyTest, AnonymousViewerWithoutPageHeadersSendsNoCopiedOrForgedHeaders) {
  auto a = args();
  a.sessionsProxyHeaders = false;
  // The "__sockjs__/s=true" tail does not reach the worker's path. It makes the connection type
  // MuxedSockJS, where the plain channels of the other tests count as SockJS.
  run(std::move(a), {"0|o|/sub/__sockjs__/s=true", "0|m|x"});
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].first, "//sub/websocket/");
  const auto& h = reqs[0].second;
  EXPECT_EQ(h.count("X-Page"), 0u);
  EXPECT_EQ(h.count("Brisca-Server-Credentials"), 0u);
  EXPECT_EQ(h.count("Orvane-Halyard-User-Session-Token"), 0u);
  EXPECT_EQ(factory_->asked, Strings{"MuxedSockJS client-7 w-1"});
  EXPECT_EQ(browser_->Sent(), Strings{"0|m|x"});
  EXPECT_EQ(factory_->worker->released, Strings{"MuxedSockJS"});
}

TEST_F(SockJSProxyTest, WorkerCloseCodesBecomeTheChannelsReason) {
  struct Case {
    std::string path;
    std::string reason;
  };
  // The worker closes with 1001 on the first path and 1011 on the second. The browser gets code
  // 4702 for both, so the reason text is what tells an ordinary end from a failure.
  const std::vector<Case> cases = {{"/close1001", "Brisca connection closed"}, {"/close1011", "Error reading from Brisca"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    reset();
    run(args(), {"0|o|" + c.path, "0|m|bye"}, 300ms);
    std::string record = R"(0|c|{"code":4702,"reason":")" + c.reason + R"("})";
    // The record is the whole output: the worker closed without echoing "bye", and there were no
    // credentials to send ahead of it.
    EXPECT_EQ(browser_->Sent(), Strings{record});
    ASSERT_FALSE(browser_->Closes().empty());
    EXPECT_EQ(browser_->Closes().front(), (std::pair<uint32_t, std::string>{SHUTTING_DOWN, c.reason}));
    EXPECT_EQ(factory_->worker->released, Strings{"SockJS"});
  }
}

TEST_F(SockJSProxyTest, SetUpFailuresCloseWith4704AndReleaseAWorkerOnce) {
  // No worker at all.
  auto worker = factory_->worker;
  factory_->worker = nullptr;
  run(args(), {"0|o|"}, 200ms);
  ASSERT_FALSE(browser_->Closes().empty());
  EXPECT_EQ(browser_->Closes().front(), (std::pair<uint32_t, std::string>{BAD_PROTOCOL, "Unable to get handle to Brisca process"}));
  EXPECT_TRUE(worker->released.empty());

  // A worker whose websocket cannot be reached.
  reset();
  // Nothing is expected to listen on port 1, so the dial fails after the lookup has counted a
  // connection, and that count must be given back once.
  factory_->worker = std::make_shared<TestWorker>("127.0.0.1:1");
  run(args(), {"0|o|"}, 200ms);
  ASSERT_FALSE(browser_->Closes().empty());
  EXPECT_EQ(browser_->Closes().front(), (std::pair<uint32_t, std::string>{BAD_PROTOCOL, "WebSocket connection failed"}));
  EXPECT_EQ(factory_->worker->released, Strings{"SockJS"});
}

}  // namespace
}  // namespace halyard::proxy
