/*
 * Drives the reverse proxy end to end over loopback sockets and checks the bytes that both ends
 * receive. A raw client sends a request to an HTTP server, whose handler builds a director, a
 * transport and a proxy for that one request; the proxy then connects to the Upstream helper or to
 * a worker thread that the test scripts itself. When an exchange ends, a callback stores its
 * outcome in the fixture under a mutex and counts it. Tests therefore set the fixture's fields
 * first, then call start(), talk through a client, and wait for the counts to meet before they
 * read the records.
 */
#include "proxy/reverse_proxy.h"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <string>
#include <thread>

#include "http/replaced_body.h"
#include "http/server.h"
#include "proxy/testing/upstream.h"
#include "util/dial.h"
#include "util/nlohmann_json.h"
#include "util/request_sanitizer.h"
#include "util/testing/fs.h"
#include "util/testing/net.h"
#include "util/testing/raw_client.h"
#include "util/testing/shell.h"
#include "zqlog/debug_logger.h"
#include "zqlog/test_support.h"

namespace halyard::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using proxy::testing::Upstream;

using Client = util::testing::RawClient;

// The response must hold a whole head. Without a blank line find gives npos, and npos + 4 wraps
// round to 3, so the result would be the text from its fourth byte on.
std::string bodyOf(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// Fits only answers whose body is the JSON account that the echo path gives of the request it
// received; other text makes parse throw, which fails the test.
nlohmann::json seen(const std::string& response) { return nlohmann::json::parse(bodyOf(response)); }

// Reads the "headers" array of [name, value] pairs, so repeated fields and their order survive.
// Names are compared byte for byte: ask for the spelling the worker received, such as
// "Halyard-Shared-Secret". A field that is absent gives an empty vector, which ElementsAre()
// without arguments matches.
std::vector<std::string> headerValues(const nlohmann::json& seen, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& p : seen["headers"]) {
    if (p[0].get<std::string>() == name) out.push_back(p[1].get<std::string>());
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so counters, logs and settings start afresh; only
// the runtime is shared by the suite.
class ReverseProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = http::NewRuntime(2, 8); }
  static void TearDownTestSuite() { runtime_.reset(); }
  void TearDown() override {
    // The pointer is null when start() never got a server up or when the test reset it. The
    // handler holds a pointer to this fixture, so the server has to stop before the members go.
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(Clock::now() + 5s).has_value());
    }
  }

  // Can be called again within a test once the running server is shut down; the new server
  // replaces the old one in server_. An empty port means the fixture's own Upstream. The ASSERTs
  // here leave only start(), not the test that called it.
  void start(std::chrono::nanoseconds rwTimeout = 0ns, std::string port = "", std::string host = "127.0.0.1",
             std::chrono::milliseconds connectTimeout = 0ms, const http::TLSFiles* tls = nullptr) {
    if (port.empty()) port = upstream_.Port();
    auto target = *util::ParseURL("http://" + host + ":" + port + "/");
    // Port 0 lets the kernel pick a free port; address() gives the one it chose.
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    // The arguments are captured by value because start() returns before the first request comes.
    // The fixture's fields are read through this on each request, so a test can change
    // unixSocket_, item_ or replaced_ between two requests without a new server.
    auto s = http::Serve(runtime_, std::move(*l), [=, this](http::ResponseWriter& w, http::Request& r) {
      // With this prefix and a target whose path is "/", a client's /content/42/echo reaches the
      // worker as /echo.
      Director director = NewDirector(logger_, nullptr, "/content/42", target, "HALYARD-SHARED-SECRET", "s3",
                                      "Kelbrook-Halyard-Credentials", R"({"user":"ann"})", token_, "");
      // Wrapped, the proxy no longer sees the content director's own type
      // and edits a copy of the header instead.
      if (opaque_) director = [d = std::move(director)](OutgoingRequest& out) { d(out); };
      Transport transport = NewTransport(logger_, rwTimeout, {});
      // Zero leaves the limit that the transport was built with.
      if (connectTimeout.count() > 0) transport.connectTimeout = connectTimeout;
      transport.unixSocket = unixSocket_;
      transport.item = item_;
      auto proxy = NewDefaultReverseProxyFactory()->New(logger_, director, std::move(transport));
      // Counted before the proxy is handed the request, so finished_ cannot overtake started_, and
      // a client that has its answer knows that its exchange is in the count.
      started_++;
      // Only requests that ask for it are traced.
      http::Request traced = r.Header.Has("X-Trace") ? TracedRequest(traceDebug_, r) : r;
      // Add rather than Set, so that a name with several values, such as Set-Cookie, keeps them
      // all.
      for (const auto& [name, values] : preset_) {
        for (const auto& v : values) w.Header().Add(name, v);
      }
      // Shared between the request's context and the callback below, which holds it until the
      // exchange is over and copies its figures only then.
      auto report = std::make_shared<http::TakeOverReport>();
      traced.Ctx = WithValue(traced.Ctx, http::kTakeOverReport, report);
      // The key is left out altogether when there is no replacement, so the client's own body is
      // passed on. The value wraps the context that already carries the report, so both can be
      // found in it.
      if (replaced_) traced.Ctx = WithValue(traced.Ctx, http::kReplacedBody, replaced_);
      // The test's thread reads these records, hence the lock. The count goes up last: whoever
      // sees finished_ reach started_ finds the records of those exchanges complete.
      proxy->Serve(w, traced, [this, report](const Outcome& o) {
        std::lock_guard lock(mu_);
        statuses_.push_back(o.Status);
        reports_.emplace_back(report->Status, report->Bytes);
        // Kept for a 200 only, so a failed exchange does not wipe the type of the last good one.
        if (o.Status == 200) lastType_ = o.HeaderValue("Content-Type");
        lastOutcome_ = o;
        finished_++;
      });
    }, tls);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = *s;
  }
  std::string address() const { return server_->Address(); }
  // What a client's GET of /content/42/x receives when the worker listening
  // on lfd answers it with answer.
  std::string answeredBy(int lfd, const std::string& answer,
                         const std::string& request = "GET /content/42/x HTTP/1.1\r\nHost: h\r\n\r\n") {
    // Serves exactly one connection, so the request must be one that the proxy passes on: the
    // accept blocks until the proxy connects, and the join below waits for it. The socket is
    // closed right after the answer.
    std::thread worker([&] {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      // A single read is enough, as the answer does not depend on the request. MSG_NOSIGNAL turns
      // a write to a closed peer into an error; without it SIGPIPE would end the whole test
      // process.
      if (::recv(fd, buf, sizeof buf, 0) > 0) (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    Client c(address());
    c.Send(request);
    std::string got = c.ReadResponse();
    worker.join();
    return got;
  }
  // The exchanges begun have all released their worker.
  void expectAllFinished() {
    // The client can have its answer before the callback has run, so the count is polled. The
    // deadline makes an exchange that never ends a failure, such as 1 against 2, and not a hang.
    auto end = Clock::now() + 3s;
    while (finished_ < started_ && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(finished_.load(), started_.load());
  }

  static inline std::shared_ptr<http::Runtime> runtime_;
  Upstream upstream_;
  std::shared_ptr<zqlog::testing::MemoryWriter> log_ = std::make_shared<zqlog::testing::MemoryWriter>();
  // Members are initialised in the order they are declared: log_ has to stand before the logger
  // that writes to it, and traceLog_ before traceDebug_.
  std::shared_ptr<zqlog::LoggerImpl> logger_ = zqlog::testing::NewTestLogger(log_);
  std::shared_ptr<zqlog::testing::MemoryWriter> traceLog_ = std::make_shared<zqlog::testing::MemoryWriter>();
  // A log of its own, so that trace lines and the proxy's error lines can be checked apart. The 10
  // has to be the number that the tracing test passes to zqlog::Enable.
  std::shared_ptr<const zqlog::DebugLogger> traceDebug_ = std::make_shared<zqlog::DebugLogger>(
      zqlog::testing::NewTestLogger(traceLog_, zqlog::LogLevelDebug), 10);
  std::shared_ptr<http::Server> server_;
  // Raised by the handler and the callback while the test's thread reads them, so both counters
  // are atomic.
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
  // Guards statuses_, reports_, lastType_ and lastOutcome_, which the callback writes.
  std::mutex mu_;
  std::vector<int> statuses_;
  std::vector<std::pair<int, int64_t>> reports_;  // status and body bytes, per exchange
  std::string lastType_;
  Outcome lastOutcome_;
  // Empty means the transport dials the target's host and port.
  std::string unixSocket_;
  // Null means that the client's own body goes to the worker.
  std::shared_ptr<const std::string> replaced_;
  // Set to hide the director's type from the proxy, which then takes its other way of writing the
  // head.
  bool opaque_ = false;
  std::string token_;
  util::Header preset_;  // set on the answer before the hand-over
  std::string item_;
};

TEST_F(ReverseProxyTest, AReplacedBodyGoesInPlaceOfTheClientsAndEndsItsConnection) {
  // 21 bytes, against the 8 that the client announces: the worker's body_len tells the two apart.
  replaced_ = std::make_shared<const std::string>("{\"script\":\"/predict\"}");
  start();
  Client c(address());
  c.Send("POST /content/42/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\n\r\noriginal");
  const std::string got = c.ReadResponse();
  ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_EQ(seen(got)["body_len"], replaced_->size());
  // The length alone would also fit other bodies of that size; the digest pins the bytes.
  EXPECT_EQ(seen(got)["body_sha"], "3309260b9900786fbb30b069f5b6b0ea814f17b6f6b3908fa07f495c52d2fd2a");
  expectAllFinished();
}

TEST_F(ReverseProxyTest, AUnixSocketTransportReachesItsSocketWhateverTheHost) {
  util::testing::TempDir dir;
  Upstream onSocket(dir / "helper.sock");
  unixSocket_ = dir / "helper.sock";
  // Neither the port nor the name could be reached over TCP, as names under .invalid never
  // resolve. A 200 therefore proves that the socket's path was used.
  start(0ns, "1", "metrics.invalid");
  Client c(address());
  c.Send("GET /content/42/echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string got = c.ReadResponse();
  ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(seen(got)["target"], "/echo");
  // The target still decides the Host field, although the connection ignores it.
  EXPECT_THAT(headerValues(seen(got), "Host"), ElementsAre("metrics.invalid:1"));

  // The handler picks this up with the next request. No such file was ever made, so the connect
  // fails with the "No such file or directory" that the log line ends in.
  unixSocket_ = dir / "none.sock";
  Client gone(address());
  gone.Send("GET /content/42/echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(gone.ReadResponse(), StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_THAT(log_->Text(), HasSubstr("http: proxy error: dial unix " + dir / "none.sock" + ": No such file or directory"));
  expectAllFinished();
}

TEST_F(ReverseProxyTest, WorkerSeesRewrittenRequestWithOnlyTheServersContentHeaders) {
  start();
  Client c(address());
  // Every field the server sets itself is forged here, in more than one spelling, beside a
  // hop-by-hop field that the Connection header names and one ordinary field that must get
  // through.
  c.Send(
      "GET /content/42/_w_abc/echo?q=1 HTTP/1.1\r\nHost: public.example\r\n"
      "HALYARD-SHARED-SECRET: forged\r\nHalyard-Shared-Secret: forged2\r\n"
      "Kelbrook-Halyard-Credentials: {\"user\":\"admin\"}\r\nBrisca-Server-Credentials: x\r\n"
      "Orvane-Halyard-User-Session-Token: forged\r\nX-Forwarded-For: 9.9.9.9\r\n"
      "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=9\r\nX-Kept: yes\r\n\r\n");
  std::string got = c.ReadResponse();
  ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The worker's hop-by-hop answer headers stay behind; the client keeps its connection.
  EXPECT_THAT(got, Not(HasSubstr("Keep-Alive")));
  EXPECT_THAT(got, Not(HasSubstr("Connection: close")));
  auto s = seen(got);
  // Both the /content/42 prefix and the _w_abc segment are gone, while the query is kept.
  EXPECT_EQ(s["target"], "/echo?q=1");
  // Exactly one value, the server's: both forged spellings were removed before it was set.
  EXPECT_THAT(headerValues(s, "Halyard-Shared-Secret"), ElementsAre("s3"));
  EXPECT_THAT(headerValues(s, "Kelbrook-Halyard-Credentials"), ElementsAre(R"({"user":"ann"})"));
  EXPECT_THAT(headerValues(s, "Brisca-Server-Credentials"), ElementsAre());
  EXPECT_THAT(headerValues(s, "Orvane-Halyard-User-Session-Token"), ElementsAre());
  // The client's list is kept and the address it connected from is added at its end.
  EXPECT_THAT(headerValues(s, "X-Forwarded-For"), ElementsAre("9.9.9.9, 127.0.0.1"));
  EXPECT_THAT(headerValues(s, "Host"), ElementsAre("127.0.0.1:" + upstream_.Port()));
  EXPECT_THAT(headerValues(s, "X-Hop"), ElementsAre());
  EXPECT_THAT(headerValues(s, "Keep-Alive"), ElementsAre());
  // The client sent none, and the proxy must not make one up in its place.
  EXPECT_THAT(headerValues(s, "User-Agent"), ElementsAre());
  EXPECT_THAT(headerValues(s, "X-Kept"), ElementsAre("yes"));
  // The client's connection is kept but the worker's is not: the worker is told that this request
  // is the last on its connection.
  EXPECT_THAT(headerValues(s, "Connection"), ElementsAre("close"));

  // The same client connection carries the next exchange.
  c.Take();
  c.Send("GET /content/42/echo HTTP/1.1\r\nHost: h\r\nUser-Agent: ua/1\r\n\r\n");
  auto again = seen(c.ReadResponse());
  EXPECT_THAT(headerValues(again, "User-Agent"), ElementsAre("ua/1"));
  expectAllFinished();
  // Two requests over one client connection count as two exchanges.
  EXPECT_EQ(started_, 2);
}

// The head written from the content director's edits is the one its
// in-place rewrite gives, field for field and in order.
TEST_F(ReverseProxyTest, TheContentDirectorsHeadEqualsItsRewriteOfTheHeader) {
  // The proxy consults this shared sanitizer without being handed it, so the names have to be in
  // place before the requests. What they block shows only in the heads that carry X-Blocked-Auth
  // or a blocked_session cookie.
  util::DefaultRequestSanitizer().AddHeader("X-Blocked-Auth");
  util::DefaultRequestSanitizer().AddCookie("blocked_session");
  token_ = "tok";
  // From a bare request to one with every kind of edit, then two whose Connection header names
  // fields that the director itself writes. In the last one X-Late is the twelfth name, to go
  // beyond a short list of names.
  const std::string heads[] = {
      "GET /content/42/echo HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /content/42/_w_a/echo?x=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: ua\r\nAccept: */*\r\n"
      "X-Forwarded-For: 1.1.1.1\r\nX-Forwarded-For: 2.2.2.2, 3.3.3.3\r\n"
      "Kelbrook-Halyard-App-Base-URL: https://outer.example/\r\nHALYARD-SHARED-SECRET: forged\r\n"
      "Brisca-Shared-Secret: forged\r\nOrvane-Halyard-User-Session-Token: forged\r\nX-Blocked-Auth: a\r\n"
      "Cookie: a=1; blocked_session=s; b=\"2\"\r\nCookie: blocked_session-legacy=t; c=3\r\n"
      "X-Multi: one\r\nX-Multi: two\r\nExpect: 100-continue\r\nTE: trailers\r\n\r\n",
      // Fields the Connection header names go, the director's own included.
      "GET /content/42/echo HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, X-Hop, "
      "kelbrook-halyard-app-base-url\r\nConnection: Halyard-Shared-Secret, Cookie\r\nX-Hop: 1\r\n"
      "Cookie: a=1\r\nUser-Agent: \r\nZ-Last: z\r\n\r\n",
      "GET /content/42/echo HTTP/1.1\r\nHost: h\r\nConnection: X-Forwarded-For, Orvane-Halyard-User-Session-Token, "
      "a, b, c, d, e, f, g, h, i, X-Late\r\nX-Forwarded-For: 9.9.9.9\r\nX-Late: 1\r\nCookie: blocked_session=x\r\n\r\n",
  };
  // Runs all the heads against a server of its own with one of the two directors. The same
  // Upstream serves both runs, so the port in the Host field is equal and the results can be
  // compared as they are.
  auto received = [&](bool opaque) {
    opaque_ = opaque;
    start();
    std::vector<nlohmann::json> out;
    for (const auto& head : heads) {
      Client c(address());
      c.Send(head);
      out.push_back(seen(c.ReadResponse()));
    }
    EXPECT_TRUE(server_->Shutdown(Clock::now() + 5s).has_value());
    // Leaves nothing for TearDown to shut down a second time after the last run.
    server_.reset();
    return out;
  };
  auto direct = received(false);
  auto edited = received(true);
  ASSERT_EQ(direct.size(), edited.size());
  for (size_t i = 0; i < direct.size(); i++) {
    SCOPED_TRACE(heads[i]);
    EXPECT_EQ(direct[i]["target"], edited[i]["target"]);
    // JSON arrays are equal only element by element, so this also compares the order of the fields
    // and the repeated ones.
    EXPECT_EQ(direct[i]["headers"], edited[i]["headers"]);
  }
  // The cases reach what they are about.
  EXPECT_THAT(headerValues(direct[1], "Cookie"), ElementsAre("a=1; b=\"2\"; c=3"));
  EXPECT_THAT(headerValues(direct[1], "X-Forwarded-For"), ElementsAre("1.1.1.1, 2.2.2.2, 3.3.3.3, 127.0.0.1"));
  // This field is not replaced: the value from outside stays first and the director's own prefix
  // comes after it.
  EXPECT_THAT(headerValues(direct[1], "Kelbrook-Halyard-App-Base-Url"),
              ElementsAre("https://outer.example/", "/content/42"));
  // The Connection header named it in lower case, and that removes the director's value along with
  // any from the client.
  EXPECT_THAT(headerValues(direct[2], "Kelbrook-Halyard-App-Base-Url"), ElementsAre());
  EXPECT_THAT(headerValues(direct[2], "Halyard-Shared-Secret"), ElementsAre());
  EXPECT_THAT(headerValues(direct[3], "X-Late"), ElementsAre());
  EXPECT_THAT(headerValues(direct[3], "X-Forwarded-For"), ElementsAre("127.0.0.1"));
}

TEST_F(ReverseProxyTest, BodiesStreamBothWays) {
  start();
  {
    SCOPED_TRACE("chunked upload sent in pieces");
    Client c(address());
    // The chunk extension ";x=1" has to be skipped and not counted: 5 bytes here and 6 later, the
    // leading space included, make the 11 checked below.
    c.Send("POST /content/42/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n");
    // Keeps the two sends apart, so that the proxy has to deal with an upload whose end has not
    // come yet.
    std::this_thread::sleep_for(200ms);
    c.Send("6\r\n world\r\n0\r\nTrailer-X: 1\r\n\r\n");
    auto s = seen(c.ReadResponse());
    EXPECT_EQ(s["body_len"], 11);
    EXPECT_THAT(headerValues(s, "Transfer-Encoding"), ElementsAre("chunked"));
  }
  {
    SCOPED_TRACE("chunked framing a byte at a time, both ways");
    Client c(address());
    c.Send("POST /content/42/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each size line, CRLF and payload is split at every place, so the parser has to keep its
    // state from one read to the next.
    for (char b : std::string_view("2\r\nhi\r\n0\r\n\r\n")) {
      c.Send(std::string(1, b));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(seen(c.ReadResponse())["body_len"], 2);
    Client answer(address());
    answer.Send("GET /content/42/bytewise HTTP/1.1\r\nHost: h\r\n\r\n");
    // The worker's three payload bytes reach the client framed as one chunk of 3, followed by the
    // end chunk.
    EXPECT_THAT(answer.ReadUntil("0\r\n\r\n"), HasSubstr("\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  }
  {
    SCOPED_TRACE("large upload with a length, after 100-continue");
    Client c(address());
    // 3 << 20 is 3145728 bytes, far more than goes through in one read.
    std::string body(3 << 20, 'x');
    // The body is held back until the interim answer arrives, as a client that expects
    // 100-continue does.
    c.Send("PUT /content/42/echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_THAT(c.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 100 Continue\r\n\r\n"));
    // Drops the interim 100, so that the next read begins with the final answer.
    c.Take();
    c.Send(body);
    auto s = seen(c.ReadResponse());
    EXPECT_EQ(s["body_len"], body.size());
    EXPECT_THAT(headerValues(s, "Content-Length"), ElementsAre(std::to_string(body.size())));
    // The proxy has met the expectation itself, so the worker must not see it.
    EXPECT_THAT(headerValues(s, "Expect"), ElementsAre());
  }
  {
    SCOPED_TRACE("the worker answers before the body is complete");
    Client c(address());
    // Past what the listener reads ahead, so the body streams to the worker.
    c.Send("POST /content/42/early HTTP/1.1\r\nHost: h\r\nContent-Length: 2097152\r\n\r\nabcde");
    // Five of the 2097152 announced bytes are enough for the worker to answer; the proxy must pass
    // that on without waiting for the others.
    const std::string early = c.ReadUntil("early:abcde");
    EXPECT_THAT(early, HasSubstr("\r\n\r\nearly:abcde"));
    // A worker that sends no time gets the server's.
    EXPECT_THAT(early, ::testing::ContainsRegex("\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "));
    // The rest of that body is never read, so the connection cannot carry on.
    EXPECT_TRUE(c.ClosedWithin(3s));
  }
  {
    SCOPED_TRACE("a streamed answer reaches the client piece by piece");
    Client c(address());
    auto begin = Clock::now();
    c.Send("GET /content/42/stream HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string first = c.ReadUntil("part0");
    // A proxy that gathered the whole answer first would hand over both parts together, and the
    // check for part1 below would fail.
    EXPECT_LT(Clock::now() - begin, 400ms);
    EXPECT_THAT(first, Not(HasSubstr("part1")));
    EXPECT_THAT(first, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
    EXPECT_THAT(first, HasSubstr("\r\nX-Kind: stream\r\n"));
    // The worker's own time is passed on, and no second one.
    EXPECT_THAT(first, HasSubstr("\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n"));
    // The first and the last match are the same one, so there is exactly one Date field.
    EXPECT_EQ(first.find("\r\nDate: "), first.rfind("\r\nDate: "));
    EXPECT_THAT(c.ReadUntil("0\r\n\r\n"), HasSubstr("5\r\npart1\r\n0\r\n\r\n"));
  }
  {
    SCOPED_TRACE("an answer ended by the worker's close goes on chunked; HTTP/1.0 gets it until close");
    Client c(address());
    c.Send("GET /content/42/unframed HTTP/1.1\r\nHost: h\r\n\r\n");
    // The worker gave no length, so the proxy frames the bytes itself: the size "b" is hexadecimal
    // for the 11 bytes of "until-close".
    EXPECT_THAT(c.ReadUntil("0\r\n\r\n"), HasSubstr("Transfer-Encoding: chunked\r\n\r\nb\r\nuntil-close\r\n0\r\n\r\n"));
    Client old(address());
    // HTTP/1.0 knows no chunked coding, so only the close can mark the end of a body without a
    // length.
    old.Send("GET /content/42/unframed HTTP/1.0\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(old.ClosedWithin(3s));
    std::string got = old.Take();
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(bodyOf(got), "until-close");
    // Asked to, a sized answer keeps an HTTP/1.0 client's connection and
    // says so: without the field the client would wait for the close.
    Client kept(address());
    // The second round on the same connection is the proof that it was really kept.
    for (int i = 0; i < 2; i++) {
      kept.Send("GET /content/42/echo HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
      std::string answer = kept.ReadResponse();
      EXPECT_THAT(answer, HasSubstr("\r\nConnection: keep-alive\r\n"));
      EXPECT_EQ(seen(answer)["body_len"], 0);
    }
  }
  expectAllFinished();
}

TEST_F(ReverseProxyTest, SilentOrMissingWorkerIs502WithBothLogLines) {
  // The limit on reads and writes applies to the wait for the worker's answer, which never comes
  // on this path.
  start(300ms);
  Client c(address());
  auto begin = Clock::now();
  c.Send("GET /content/42/silent HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.ReadUntil("\r\n\r\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"));
  // Not before the limit, which would be some other failure, and not long after it.
  EXPECT_GE(Clock::now() - begin, 300ms);
  EXPECT_LT(Clock::now() - begin, 2s);
  std::string url = "http://127.0.0.1:" + upstream_.Port() + "/silent";
  EXPECT_THAT(log_->Text(), HasSubstr("error performing HTTP request " + url + ": read tcp"));
  // The same failure is logged twice, once with the URL and once by the proxy. "read tcp" says
  // that the connection was made and the answer failed to come; a failed connect reads "dial tcp".
  EXPECT_THAT(log_->Text(), HasSubstr("http: proxy error: read tcp"));
  // A bodiless request keeps its connection after the 502.
  c.Take();
  c.Send("GET /content/42/echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  expectAllFinished();
  {
    // The caller learns what the client was answered.
    std::lock_guard lock(mu_);
    // In the order in which the exchanges ended, the failed one first.
    EXPECT_THAT(statuses_, ElementsAre(502, 200));
    EXPECT_EQ(lastType_, "application/json");
  }

  // The first server has to be idle before the log is cleared and server_ is replaced, or a late
  // line of its own could land in the emptied log.
  EXPECT_TRUE(server_->Shutdown(Clock::now() + 2s).has_value());
  // Takes a free port from the kernel, notes its number and gives it up again, so that a connect
  // to it is refused at once.
  int fd = util::testing::ListenLoopback();
  std::string closedPort = std::to_string(util::testing::LocalPort(fd));
  ::close(fd);
  log_->Reset();
  start(0ns, closedPort);
  Client d(address());
  d.Send("GET /content/42/x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(d.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_THAT(log_->Text(), HasSubstr("error performing HTTP request http://127.0.0.1:" + closedPort + "/x: dial tcp"));
  EXPECT_THAT(log_->Text(), HasSubstr("http: proxy error: dial tcp"));
  expectAllFinished();
}

// A listener whose accept queue is full drops new handshakes, so a connect
// to it waits: the proxy gives up at its connect time-out, or gets through
// once the queue has room (the handshake is sent again after a second).
TEST_F(ReverseProxyTest, AConnectThatWaitsEndsAtTheConnectTimeOutOrWhenTheWorkerAccepts) {
  // The helper's socket is told to listen again with a backlog of 0. Linux then still queues one
  // finished connection, so three fillers are more than enough to fill it.
  int lfd = util::testing::ListenLoopback();
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  const std::string port = std::to_string(util::testing::LocalPort(lfd));
  std::vector<int> fillers;
  auto fill = [&] {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 3; i++) {
      // Non-blocking, so that a connect whose handshake is dropped returns at once and does not
      // hold up the test.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(fd);
    }
    // Gives the handshakes time to reach the queue before the proxy tries its own.
    std::this_thread::sleep_for(50ms);
  };
  auto unfill = [&] {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
  };

  fill();
  // The read and write limit is left at zero, so the 300ms until the 502 can only come from the
  // connect limit.
  start(0ns, port, "127.0.0.1", 300ms);
  Client c(address());
  auto begin = Clock::now();
  c.Send("GET /content/42/x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  EXPECT_GE(Clock::now() - begin, 300ms);
  EXPECT_LT(Clock::now() - begin, 3s);
  EXPECT_THAT(log_->Text(), HasSubstr("error performing HTTP request http://127.0.0.1:" + port + "/x: dial tcp"));
  expectAllFinished();

  // The queue is drained while the proxy waits: the connect completes late.
  EXPECT_TRUE(server_->Shutdown(Clock::now() + 2s).has_value());
  unfill();
  // Closing the fillers does not take them out of the accept queue. Each is accepted and closed
  // until poll finds none waiting, so that the second fill starts from an empty queue.
  for (pollfd p{lfd, POLLIN, 0}; ::poll(&p, 1, 0) == 1;) ::close(::accept(lfd, nullptr, nullptr));
  fill();
  // Well above the second after which the handshake is sent again, so that the repeat can succeed
  // within the limit.
  start(0ns, port, "127.0.0.1", 5000ms);
  std::thread worker([&] {
    // Holds the queue full long enough for the proxy's connect to be waiting when room is made.
    std::this_thread::sleep_for(200ms);
    unfill();
    // Fillers closed before they were accepted read as ended; the proxy's
    // connection carries the request.
    for (int i = 0; i < 8; i++) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A filler that was closed gives 0 here and the loop goes on to the next connection. Only
      // the proxy's has bytes to read, and after answering it the worker is done.
      if (n > 0) {
        std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
        return;
      }
      ::close(fd);
    }
  });
  Client d(address());
  begin = Clock::now();
  d.Send("GET /content/42/late HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = d.ReadResponse();
  // Joined before the checks, as the thread uses this function's locals and must not outlive it.
  worker.join();
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(bodyOf(got), "ok");
  // No answer can be sooner than the worker's 200ms pause: a quicker one would mean that the
  // connect never waited.
  EXPECT_GE(Clock::now() - begin, 200ms);
  expectAllFinished();
  ::close(lfd);
}

// Hop-by-hop answer fields go whatever their case, and so do those the
// answer's own Connection header names; a field of such a name stays when
// there is no Connection header to name it.
TEST_F(ReverseProxyTest, TheAnswersHopByHopFieldsStayBehindInAnyCase) {
  // "fields" goes into the worker's answer as it stands; "kept" and "dropped" are pieces of text
  // looked for in the head the client gets.
  struct Case {
    std::string name, fields;
    std::vector<std::string> kept, dropped;
  };
  // The search is case-sensitive and the proxy may respell a name, so a dropped field is listed by
  // its value or in both spellings. In the last case X-Ninth and x-tenth come after eight other
  // names, and one of them stands in a different case from its field.
  const std::vector<Case> cases = {
      {"standard names and named ones",
       "X-First: 1\r\nconnection: X-Named, keep-alive\r\nKEEP-ALIVE: timeout=5\r\nx-named: gone\r\n"
       "proxy-connection: keep-alive\r\nTE: trailers\r\ntrailer: X-T\r\nuPgRaDe: h2c\r\n"
       "Proxy-Authenticate: Basic\r\nX-Last: 2\r\n",
       {"X-First: 1\r\n", "X-Last: 2\r\n"},
       {"X-Named", "x-named", "timeout=5", "proxy-connection", "Proxy-Connection", "trailers", "X-T", "h2c",
        "Basic"}},
      {"no Connection header", "X-Named: kept\r\nKeep-Alive: timeout=5\r\n", {"X-Named: kept\r\n"},
       {"timeout=5"}},
      {"more names than are gathered at once, over two lines",
       "Connection: A1, A2, A3, A4, A5, A6\r\nConnection: A7, A8, X-Ninth, x-tenth\r\nX-Tenth: 10\r\n"
       "X-Other: kept\r\nx-ninth: 9\r\nA2: 2\r\n",
       {"X-Other: kept\r\n"},
       {"X-Tenth", "x-ninth", "A2: 2"}},
  };
  int lfd = util::testing::ListenLoopback();
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  start(0ns, std::to_string(util::testing::LocalPort(lfd)));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string got = answeredBy(lfd, "HTTP/1.1 200 OK\r\n" + tc.fields + "Content-Length: 2\r\n\r\nok");
    ASSERT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(bodyOf(got), "ok");
    // The + 2 keeps the CRLF of the last line, so that a field can be matched with its line end
    // wherever it stands.
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
    for (const auto& k : tc.kept) EXPECT_THAT(head, HasSubstr(k));
    for (const auto& d : tc.dropped) EXPECT_THAT(head, Not(HasSubstr(d)));
    // Without its first letter the word matches Connection, connection and Proxy-Connection alike,
    // so this rules out all three.
    EXPECT_THAT(head, Not(HasSubstr("onnection")));
  }
  expectAllFinished();
  ::close(lfd);
}

// A worker that keeps its end open after a whole answer still sees the
// proxy's end close, soon, for every request.
TEST_F(ReverseProxyTest, EachWorkerConnectionIsClosedSoonAfterItsWholeAnswer) {
  int lfd = util::testing::ListenLoopback();
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  start(0ns, std::to_string(util::testing::LocalPort(lfd)));
  constexpr int kRequests = 40;
  std::atomic<int> ended{0};
  std::thread worker([&] {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (int i = 0; i < kRequests; i++) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      // The worker deliberately does not close after sending: the length of 2 is all that tells
      // the proxy that the answer is whole.
      if (::recv(fd, buf, sizeof buf, 0) > 0) (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      pollfd p{fd, POLLIN, 0};
      // The end of a stream makes a socket readable with a read of 0 bytes. Only a connection that
      // the proxy closed within three seconds is counted.
      if (::poll(&p, 1, 3000) == 1 && ::recv(fd, buf, sizeof buf, 0) == 0) ended++;
      ::close(fd);
    }
  });
  Client c(address());
  for (int i = 0; i < kRequests; i++) {
    c.Send("GET /content/42/x HTTP/1.1\r\nHost: h\r\n\r\n");
    // All the requests go over one client connection, while each takes a worker connection of its
    // own.
    EXPECT_EQ(bodyOf(c.ReadResponse()), "ok") << i;
  }
  worker.join();
  EXPECT_EQ(ended.load(), kRequests);
  expectAllFinished();
  ::close(lfd);
}

// The first read of an answer waits for the socket to be readable: an
// answer already there (sent as the worker accepted, before the request
// reached it) must not be missed, or the read would wait out its limit.
TEST_F(ReverseProxyTest, AnAnswerSentAsTheWorkerAcceptsStillReachesTheClient) {
  int lfd = util::testing::ListenLoopback();
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  // With a limit of 3s, an answer that was missed would hold up its request for that long, well
  // beyond the one second allowed below.
  start(3s, std::to_string(util::testing::LocalPort(lfd)));
  constexpr int kRequests = 40;
  std::thread worker([&] {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nearly";
    for (int i = 0; i < kRequests; i++) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Every other time the worker waits before it takes the request.
      if (i % 2) std::this_thread::sleep_for(5ms);
      // The request is read before the close because TCP resets a connection that is closed with
      // unread bytes, and the reset could cost the proxy the answer.
      char buf[4096];
      (void)::recv(fd, buf, sizeof buf, 0);
      ::close(fd);
    }
  });
  Client c(address());
  for (int i = 0; i < kRequests; i++) {
    const auto began = Clock::now();
    c.Send("GET /content/42/x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bodyOf(c.ReadResponse()), "early") << i;
    EXPECT_LT(Clock::now() - began, 1s) << i;
  }
  worker.join();
  expectAllFinished();
  ::close(lfd);
}

TEST_F(ReverseProxyTest, ABodyThatCameWithTheHeadReachesTheWorkerInOneWriteAsTheStreamedOneWould) {
  int lfd = util::testing::ListenLoopback();
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  start(0ns, std::to_string(util::testing::LocalPort(lfd)));
  // Each request as the worker read it, and in how many reads.
  struct Seen {
    std::string bytes;
    int reads = 0;
  };
  constexpr int kRequests = 3;
  // Sized beforehand and written by the worker without a lock, so it may be read only after the
  // join.
  std::vector<Seen> seenBy(kRequests);
  std::thread worker([&] {
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (auto& w : seenBy) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      // Reads until the head and the announced body are there: with the blank line at end, that is
      // end + 4 + 7 bytes for these requests. A silence of three seconds or a close also ends it,
      // so a short request shows up in the comparison.
      for (;;) {
        const size_t end = w.bytes.find("\r\n\r\n");
        if (end != std::string::npos) {
          const size_t at = w.bytes.find("Content-Length: ");
          // 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits.
          // When the field is missing, at is npos and so not below end, which gives a length of 0.
          const size_t length = at < end ? std::stoul(w.bytes.substr(at + 16)) : 0;
          if (w.bytes.size() >= end + 4 + length) break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) != 1) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        w.bytes.append(buf, static_cast<size_t>(n));
        w.reads++;
      }
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  // The announced 7 bytes fit both the client's bodies and the replacement, so that all three
  // requests can come out identical.
  const std::string head = "POST /content/42/form HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n";
  Client c(address());
  // Whole in one packet, then the head alone with the body after it, on
  // the same connection: what the worker reads must not differ, and the
  // first body must have been taken from the connection.
  c.Send(head + "abc=def");
  EXPECT_EQ(bodyOf(c.ReadResponse()), "ok");
  c.Send(head);
  // Lets the head arrive alone, so that this body has to be streamed.
  std::this_thread::sleep_for(100ms);
  c.Send("abc=def");
  EXPECT_EQ(bodyOf(c.ReadResponse()), "ok");
  // The body that replaces the client's goes with the head as well.
  replaced_ = std::make_shared<const std::string>("abc=def");
  Client r(address());
  // A different body of the same length: if it reached the worker, the comparison with the first
  // request would fail.
  r.Send(head + "0123456");
  EXPECT_EQ(bodyOf(r.ReadResponse()), "ok");
  worker.join();
  EXPECT_THAT(seenBy[0].bytes, HasSubstr("\r\nContent-Length: 7\r\n"));
  // The last 11 bytes are the blank line's 4 and the body's 7, so nothing follows the body.
  EXPECT_EQ(seenBy[0].bytes.substr(seenBy[0].bytes.size() - 11), "\r\n\r\nabc=def");
  EXPECT_EQ(seenBy[1].bytes, seenBy[0].bytes);
  EXPECT_EQ(seenBy[2].bytes, seenBy[0].bytes);
  // Reads are checked for the first and third request only. The second one's body comes later than
  // its head and may take a read of its own.
  EXPECT_EQ(seenBy[0].reads, 1);
  EXPECT_EQ(seenBy[2].reads, 1);
  expectAllFinished();
  ::close(lfd);
}

TEST_F(ReverseProxyTest, TheAnswersFieldsGoOutUnderCanonicalNamesInNameOrderAndTheOutcomeKeepsThem) {
  int lfd = util::testing::ListenLoopback();
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  start(0ns, std::to_string(util::testing::LocalPort(lfd)));
  // The names come in mixed case and out of order, with one name given twice, one field named by
  // Connection and one folded over two lines.
  const std::string got = answeredBy(
      lfd, "HTTP/1.1 200 OK\r\nx-b: 1\r\ncontent-type: text/plain\r\nX-A: 2\r\nX-B: 3\r\nConnection: x-gone\r\n"
           "x-gone: 1\r\nx-folded: one\r\n  two\r\ndate: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Length: 2\r\n\r\nok");
  // A folded value goes out on one line, its pieces joined by a space.
  const std::string fields =
      "Content-Length: 2\r\nContent-Type: text/plain\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\nX-A: 2\r\nX-B: 1\r\n"
      "X-B: 3\r\nX-Folded: one two\r\n";
  // The whole answer is compared, so an added field, a second Date or a changed length would show
  // as well.
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n" + fields + "\r\nok");
  expectAllFinished();
  std::lock_guard lock(mu_);
  EXPECT_EQ(lastOutcome_.Fields, fields);
  // The lookup ignores case and gives the first of several values: X-B came as 1 and then 3.
  EXPECT_EQ(lastOutcome_.HeaderValue("x-b"), "1");
  EXPECT_EQ(lastOutcome_.HeaderValue("content-type"), "text/plain");
  EXPECT_EQ(lastOutcome_.HeaderValue("x-folded"), "one two");
  // A field that was dropped on the way is absent from the outcome too, and reads as empty.
  EXPECT_EQ(lastOutcome_.HeaderValue("X-Gone"), "");
  // The start of a name is no match, although two fields here begin with "Content".
  EXPECT_EQ(lastOutcome_.HeaderValue("Content"), "");
  ::close(lfd);
}

// What the handler set before the hand-over goes out with the answer, in
// place of the worker's fields of its names but beside the worker's
// cookies; a field that frames the body or the hop stays behind. The
// proxy's own answer carries it too.
TEST_F(ReverseProxyTest, TheHandlersFieldsGoOutWithTheAnswerInPlaceOfTheWorkersOfTheirNames) {
  preset_.Set("X-Frame-Options", "DENY");
  preset_.Set("Server", "halyard");
  preset_.Add("Set-Cookie", "hlxid=1");
  // 99 would contradict the real length of 2, and the close would cost the client its connection;
  // these two must not get out.
  preset_.Set("Content-Length", "99");
  preset_.Set("Connection", "close");
  int lfd = util::testing::ListenLoopback();
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  start(0ns, std::to_string(util::testing::LocalPort(lfd)));
  const std::string got =
      answeredBy(lfd, "HTTP/1.1 200 OK\r\nx-frame-options: ALLOWALL\r\nServer: worker\r\nSet-Cookie: app=2\r\n"
                      "Content-Type: text/plain\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\nContent-Length: 2\r\n\r\nok");
  // Server and X-Frame-Options carry the handler's values only, whereas both Set-Cookie fields are
  // there, the handler's first.
  const std::string fields =
      "Content-Length: 2\r\nContent-Type: text/plain\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\nServer: halyard\r\n"
      "Set-Cookie: hlxid=1\r\nSet-Cookie: app=2\r\nX-Frame-Options: DENY\r\n";
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n" + fields + "\r\nok");
  expectAllFinished();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(lastOutcome_.Fields, fields);
  }
  ::close(lfd);

  // Nobody listens there any longer.
  Client c(address());
  // The connect is now refused, so the proxy writes the answer itself, with the same preset
  // fields.
  c.Send("GET /content/42/x HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string refused = c.ReadResponse();
  ASSERT_THAT(refused, StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  for (const char* line : {"\r\nX-Frame-Options: DENY\r\n", "\r\nServer: halyard\r\n", "\r\nSet-Cookie: hlxid=1\r\n",
                           "\r\nContent-Length: 0\r\n"}) {
    EXPECT_THAT(refused, HasSubstr(line));
  }
  // The proxy's own answer must carry its true length of 0 and not the preset one.
  EXPECT_THAT(refused, Not(HasSubstr("99")));
  expectAllFinished();
}

// The Set-Cookie values of an answer's head, in order.
std::vector<std::string> setCookies(const std::string& answer) {
  std::vector<std::string> out;
  // Keeps the CRLF of the last line, so that every value found below has an end.
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  // Each search starts 2 past the last match, behind its leading CRLF. The CRLF that ends one line
  // also begins the next match, so neighbouring cookies are all found.
  for (size_t at = head.find("\r\nSet-Cookie: "); at != std::string::npos; at = head.find("\r\nSet-Cookie: ", at + 2)) {
    // 14 is the length of "\r\nSet-Cookie: ": in "\r\nSet-Cookie: app=1\r\n" the value starts
    // there and runs to the next CRLF.
    const size_t from = at + 14;
    out.push_back(head.substr(from, head.find("\r\n", from) - from));
  }
  return out;
}

// Content never sets one of the server's own cookies in the browser,
// whatever its answer (sized, streamed, bodiless, a switch of protocols):
// those fields stay behind, while the handler's own cookies and the
// content's other ones go out, and each item's first such answer is logged.
TEST_F(ReverseProxyTest, AWorkersAnswerNeverSetsTheServersOwnCookies) {
  for (const char* name : {"halyard-device", "dockhand", "HLX-XSRF"}) util::DefaultRequestSanitizer().AddCookie(name);
  preset_.Add("Set-Cookie", "dockhand=the-servers-own; Path=/");
  int lfd = util::testing::ListenLoopback();
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  start(2s, std::to_string(util::testing::LocalPort(lfd)));
  // The first five must go: a registered name, the same with "-legacy", and a name with spaces
  // around it. The last four are near misses: a longer name, one in a different case, and one with
  // no "=" at all.
  const std::string cookies =
      "Set-Cookie: halyard-device=x; Path=/\r\nSet-Cookie: halyard-device-legacy=x; Path=/\r\n"
      "Set-Cookie: dockhand=planted\r\nset-cookie: dockhand-legacy=planted\r\nSet-Cookie:  HLX-XSRF =y\r\n"
      "Set-Cookie: app=1\r\nSet-Cookie: halyard-devices=2\r\nSet-Cookie: Dockhand=3\r\nSet-Cookie: dockhand\r\n";
  // The first entry has a registered name and stays, because it was set by the handler and not by
  // the worker.
  const std::vector<std::string> kept = {"dockhand=the-servers-own; Path=/", "app=1", "halyard-devices=2", "Dockhand=3",
                                         "dockhand"};
  const std::string get = "GET /content/42/x HTTP/1.1\r\nHost: h\r\n\r\n";
  const struct {
    std::string name, answer, request, status;
  } cases[] = {
      {"a sized answer", "HTTP/1.1 200 OK\r\n" + cookies + "Content-Length: 2\r\n\r\nok", get, "200"},
      {"a streamed answer", "HTTP/1.1 200 OK\r\n" + cookies + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       get, "200"},
      {"an answer without a body", "HTTP/1.1 304 Not Modified\r\n" + cookies + "\r\n", get, "304"},
      {"a switch of protocols", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n" + cookies + "\r\n",
       "GET /content/42/ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n", "101"},
  };
  // The handler reads this for each request; it is the name that the log line gives to the
  // content.
  item_ = "0f6d5c8e-aaaa-4bbb-8ccc-000000000001";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = answeredBy(lfd, c.answer, c.request);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 " + c.status + " "));
    EXPECT_EQ(setCookies(got), kept) << got;
    // Waiting here makes the outcome checked next that of this case, and leaves no exchange
    // running when item_ changes.
    expectAllFinished();
    std::lock_guard lock(mu_);
    EXPECT_THAT(lastOutcome_.Fields, Not(HasSubstr("planted")));
  }
  // A new item has to get its own line, even though the same cookies were already reported for the
  // first one.
  item_ = "0f6d5c8e-aaaa-4bbb-8ccc-000000000002";
  EXPECT_EQ(setCookies(answeredBy(lfd, cases[0].answer)), kept);
  const std::string text = log_->Text();
  for (const char* item : {"0f6d5c8e-aaaa-4bbb-8ccc-000000000001", "0f6d5c8e-aaaa-4bbb-8ccc-000000000002"}) {
    // The line names the first cookie dropped, halyard-device, and speaks for the others.
    const std::string line = std::string("Content ") + item + " answered with Set-Cookie for halyard-device, a cookie "
                             "of the server's own; such cookies in its answers are dropped";
    const size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    // Four answers were sent for the first item, yet the line must not be found a second time.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "once per item: " << text;
  }
  ::close(lfd);
}

// More fields than a usual answer has, in falling order and one name
// twice: they go out in name order, the two values as they came.
TEST_F(ReverseProxyTest, AnAnswerOfManyFieldsGoesOutInNameOrder) {
  int lfd = util::testing::ListenLoopback();
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  start(0ns, std::to_string(util::testing::LocalPort(lfd)));
  // Pads the number to two digits, so that name order and number order agree: 5 gives "X-F05".
  const auto line = [](int i, const std::string& value) {
    return std::string("X-F") + char('0' + i / 10) + char('0' + i % 10) + ": " + value + "\r\n";
  };
  std::string many;
  std::string sorted = "Content-Length: 2\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n";
  for (int i = 39; i >= 0; i--) {
    many += line(i, std::to_string(i));
    // Comes after X-F20 and so before X-F05 in the worker's answer. The expected text below
    // therefore puts "early" in front of the value 5.
    if (i == 20) many += "x-f05: early\r\n";
  }
  for (int i = 0; i < 40; i++) {
    if (i == 5) sorted += line(5, "early");
    sorted += line(i, std::to_string(i));
  }
  many += "Date: Thu, 01 Jan 2026 00:00:00 GMT\r\n";
  EXPECT_EQ(answeredBy(lfd, "HTTP/1.1 200 OK\r\n" + many + "Content-Length: 2\r\n\r\nok"),
            "HTTP/1.1 200 OK\r\n" + sorted + "\r\nok");
  expectAllFinished();
  ::close(lfd);
}

// The lines in order, each found after the one before.
void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = text.find(l, at);
    // Ends this helper at the first line missing, but not the calling test.
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << l << "\n" << text;
    // Goes on behind the match, so that one stretch of text cannot stand for two expected lines.
    at = found + l.size();
  }
}

TEST_F(ReverseProxyTest, ATracedRequestLogsEachClientStepAndOthersLogNone) {
  // A switch outside the fixture: it would stay on for later tests if the end of this one did not
  // turn it off.
  zqlog::Enable(10);
  // localhost may name ::1 first, where nothing listens: each address tried
  // is traced.
  start(0ns, "", "localhost");
  Client c(address());
  c.Send("POST /content/42/echo HTTP/1.1\r\nHost: h\r\nX-Trace: 1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // The same path without X-Trace: this one must leave no line in the trace log.
  c.Send("GET /content/42/echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
  expectAllFinished();
  const std::string port = upstream_.Port();
  // Read only once the exchanges have finished, so that the last steps are in it.
  std::string text = traceLog_->Text();
  expectInOrder(text, {"Get conn: localhost:" + port, "DNS start: {Host:localhost}", "DNS done: {Addrs:[",
                       "Err:<nil> Coalesced:false}", "Connect start: tcp; ",
                       "Connect done: tcp; 127.0.0.1:" + port + ": <nil>", "Got conn: {Local:127.0.0.1:",
                       "Wrote headers", "Wrote request: {Err:<nil>}", "Got first response byte"});
  // One exchange traced, the untraced one silent.
  EXPECT_EQ(text.find("Get conn", text.find("Get conn") + 1), std::string::npos) << text;

  // An address literal is not looked up; a refused connect is traced with
  // its error and nothing after it.
  EXPECT_TRUE(server_->Shutdown(Clock::now() + 2s).has_value());
  int fd = util::testing::ListenLoopback();
  std::string closedPort = std::to_string(util::testing::LocalPort(fd));
  ::close(fd);
  // The first trace has DNS and "Got conn" lines, which the checks for their absence below would
  // otherwise find.
  traceLog_->Reset();
  start(0ns, closedPort);
  Client d(address());
  d.Send("GET /content/42/x HTTP/1.1\r\nHost: h\r\nX-Trace: 1\r\n\r\n");
  EXPECT_THAT(d.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
  expectAllFinished();
  text = traceLog_->Text();
  expectInOrder(text, {"Get conn: 127.0.0.1:" + closedPort, "Connect start: tcp; 127.0.0.1:" + closedPort,
                       "Connect done: tcp; 127.0.0.1:" + closedPort + ": Connection refused"});
  EXPECT_THAT(text, Not(HasSubstr("DNS start")));
  EXPECT_THAT(text, Not(HasSubstr("Got conn")));
  zqlog::Disable(10);
}

TEST_F(ReverseProxyTest, UpgradeIsRelayedThenBytesFlowUntilEitherSideCloses) {
  start(2s);
  const std::string upgrade =
      "GET /content/42/tunnel HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: echo\r\n\r\n";
  {
    SCOPED_TRACE("closed by the client");
    Client c(address());
    c.Send(upgrade);
    // The switch and the worker's first bytes may come together, and what follows the head has to
    // be passed on as well.
    std::string got = c.ReadUntil("hello");
    EXPECT_THAT(got, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
    EXPECT_THAT(got, HasSubstr("\r\nConnection: Upgrade\r\nUpgrade: echo\r\n"));
    EXPECT_THAT(got, HasSubstr("\r\nX-Seen-Upgrade: echo\r\n"));
    EXPECT_THAT(got, HasSubstr("\r\n\r\nhello"));
    c.Send("ping");
    EXPECT_THAT(c.ReadUntil("echo:ping"), HasSubstr("echo:ping"));
    c.Close();
    // The exchange counts as finished only if the client's close also ends the worker's side.
    expectAllFinished();
  }
  {
    SCOPED_TRACE("closed by the worker");
    Client c(address());
    c.Send(upgrade);
    c.ReadUntil("hello");
    // On this word the worker closes, and the client must then see its own connection end.
    c.Send("bye");
    EXPECT_TRUE(c.ClosedWithin(3s));
    expectAllFinished();
  }
  EXPECT_EQ(started_, 2);
}

// Tunnels on one I/O thread share the room their reads go through; a peer
// slower than its sender leaves part of each read to be written later.
TEST_F(ReverseProxyTest, TunnelsCarryBulkBytesBothWaysIntactBesideEachOther) {
  start(5s);
  // 6291456 bytes each way per tunnel, too much for the socket buffers to take in at once.
  constexpr size_t kBytes = 6 << 20;
  constexpr int kTunnels = 3;  // more than the runtime's I/O threads
  // The value depends on the position and the tunnel, so bytes that are lost, repeated or taken
  // from another tunnel show. At position 7, tunnel 0 has 918 % 251 = 165 and tunnel 1 has 182.
  auto byteAt = [](int tunnel, size_t i) { return static_cast<char>((i * 131 + i / 7 + tunnel * 17) % 251); };
  // Gives back an error text, empty when all went well: ASSERT macros need a function that returns
  // nothing, and this runs on threads of its own.
  auto one = [&](int tunnel) -> std::string {
    auto dialed = util::DialTCP("127.0.0.1", address().substr(address().rfind(':') + 1), Clock::now() + 2s);
    if (!dialed) return dialed.error().Message();
    const int fd = *dialed;
    const std::string upgrade = "GET /content/42/pipe HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
    ::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL);
    std::string head;
    // The head is read one byte at a time, so that no tunnelled byte is taken along with it.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (!head.starts_with("HTTP/1.1 101 ")) {
      ::close(fd);
      return "no switch: " + head;
    }
    // Sending and receiving have to overlap. The bytes come back while more are sent, and one
    // thread that sent everything first could block once the buffers were full.
    std::thread sender([&] {
      std::string chunk;
      for (size_t at = 0; at < kBytes;) {
        // The last piece is smaller: 62 pieces of 100000 leave 91456 bytes.
        const size_t n = std::min<size_t>(100000, kBytes - at);
        chunk.resize(n);
        for (size_t i = 0; i < n; i++) chunk[i] = byteAt(tunnel, at + i);
        if (::send(fd, chunk.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
        at += n;
      }
    });
    // Late and in small reads: the proxy's writes back fall short.
    std::this_thread::sleep_for(300ms);
    std::string err;
    size_t got = 0;
    char buf[1500];
    while (got < kBytes && err.empty()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) {
        err = "stalled at " + std::to_string(got);
        break;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        err = "closed at " + std::to_string(got);
        break;
      }
      // got moves along with i, so the position in the stream is known whatever the size of the
      // read; the first wrong byte ends the loop.
      for (ssize_t i = 0; i < n && err.empty(); i++, got++) {
        if (buf[i] != byteAt(tunnel, got)) err = "wrong byte at " + std::to_string(got);
      }
    }
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown before this frees a sender that is still blocked in send because the reading
    // stopped early; without it the join could wait forever.
    sender.join();
    ::close(fd);
    return err;
  };
  // One slot per thread, made before they start, so that no lock is needed; the joins come before
  // the reading.
  std::vector<std::string> errs(kTunnels);
  std::vector<std::thread> clients;
  for (int t = 0; t < kTunnels; t++) clients.emplace_back([&, t] { errs[t] = one(t); });
  for (auto& t : clients) t.join();
  for (int t = 0; t < kTunnels; t++) EXPECT_EQ(errs[t], "") << "tunnel " << t;
  expectAllFinished();
}

// A TLS client's records are read into room of the tunnel's own, and every
// write to it waits.
TEST_F(ReverseProxyTest, ATunnelToATLSClientCarriesItsBytesIntact) {
  util::testing::TempDir tmp;
  http::TLSFiles tls{tmp.path() + "/cert.pem", tmp.path() + "/key.pem", "", ""};
  // A self-signed certificate made for this run in the temporary directory, so no key has to be
  // kept with the tests.
  auto made = util::testing::RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                      "-subj /CN=localhost -keyout " + tls.keyFile + " -out " + tls.certFile + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  start(5s, "", "127.0.0.1", 0ms, &tls);
  // Each piece of 50000 bytes is larger than a TLS record, which holds at most 16384, so it spans
  // several. A piece is compared with its echo before the next is sent, and k changes the pattern
  // so that an old piece cannot pass for a new one.
  const std::string script = R"(
import socket, ssl, sys
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
s.sendall(b"GET /content/42/pipe HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(1)
if not head.startswith(b"HTTP/1.1 101 "):
    sys.exit("no switch: %r" % head)
for k in range(40):
    piece = bytes((i * 131 + k) % 251 for i in range(50000))
    s.sendall(piece)
    got = b""
    while len(got) < len(piece):
        more = s.recv(65536)
        if not more:
            sys.exit("closed after %d of piece %d" % (len(got), k))
        got += more
    if got != piece:
        sys.exit("piece %d differs" % k)
print("intact")
)";
  // The time-out turns a stalled tunnel into a failure. sys.exit with a text writes it to stderr
  // and ends with status 1, and 2>&1 brings that text into the failure's message.
  auto ran = util::testing::RunShell("timeout 60 /usr/bin/python3 -c " + util::testing::ShellQuote(script) + " " +
                                     address().substr(address().rfind(':') + 1) + " 2>&1");
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "intact\n");
  expectAllFinished();
}

TEST_F(ReverseProxyTest, AWorkerHeadOverTheLimitsIs502WithOneLogLineAndTheServerGoesOn) {
  start(2s);
  struct Case {
    std::string path;
    std::string want;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"bigfield", "HTTP/1.1 502 Bad Gateway\r\n", true},  // one field over 64 KiB
      {"bighead", "HTTP/1.1 502 Bad Gateway\r\n", true},   // short fields over 1 MiB in all
      {"echo", "HTTP/1.1 200 OK\r\n", false},
  };
  Client c(address());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    // Cleared for each case, so that the count of lines below concerns this request alone.
    log_->Reset();
    c.Send("GET /content/42/" + tc.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_THAT(c.ReadResponse(), StartsWith(tc.want));
    c.Take();
    const std::string text = log_->Text();
    const std::string line = "upstream sent too big header while reading response header from upstream http://127.0.0.1:" +
                             upstream_.Port() + "/" + tc.path;
    if (tc.logged) {
      EXPECT_THAT(text, HasSubstr(line));
      // Exactly one line: the usual pair of error lines for a failed exchange must not be added to
      // it.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    } else {
      // The good request follows the two failures on the same client connection and logs nothing.
      EXPECT_EQ(text, "");
    }
  }
  expectAllFinished();
}

TEST_F(ReverseProxyTest, TheRequestsReportHoldsTheStatusAndBodyBytesTheClientWasSent) {
  start(2s);
  struct Case {
    std::string request;
    std::string until;  // read up to here, then close
    int status;
    int64_t bytes;
  };
  // Only the body counts, without chunk framing: "part0" and "part1" make 10, "until-close" makes
  // 11. After a switch of protocols the bytes sent through the tunnel count, here the 5 of
  // "hello".
  const std::vector<Case> cases = {
      {"GET /content/42/echo HTTP/1.1\r\n", "", 200, -1},  // the JSON echo's length, read below
      {"GET /content/42/stream HTTP/1.1\r\n", "0\r\n\r\n", 200, 10},
      {"GET /content/42/unframed HTTP/1.0\r\n", "until-close", 200, 11},
      {"GET /content/42/bigfield HTTP/1.1\r\n", "", 502, 0},
      {"GET /content/42/tunnel HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n", "hello", 101, 5},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    {
      std::lock_guard lock(mu_);
      // Leaves the report of this case as the only one, which the size check below relies on.
      reports_.clear();
    }
    Client c(address());
    c.Send(tc.request + "Host: h\r\n\r\n");
    std::string got = tc.until.empty() ? c.ReadResponse() : c.ReadUntil(tc.until);
    // The tunnel would stay open without this, and its report is stored only at the end.
    c.Close();
    expectAllFinished();
    std::lock_guard lock(mu_);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].first, tc.status);
    int64_t want = tc.bytes;
    // The echo's length varies with the request, so -1 stands for the length of the body received;
    // the check against 0 keeps an empty answer from passing.
    if (want < 0) {
      want = static_cast<int64_t>(bodyOf(got).size());
      EXPECT_GT(want, 0);
    }
    EXPECT_EQ(reports_[0].second, want) << got;
  }
}

TEST_F(ReverseProxyTest, AClientTrailerOverTheLimitsEndsTheExchangeAtOnce) {
  // Much longer than the three seconds allowed below, so a close within those comes from the limit
  // on the trailer and not from a time-out.
  start(10s);
  struct Case {
    std::string name;
    std::string trailer;
  };
  // The first trailer is complete but has a field of 70000 bytes. The second is 2097152 bytes of
  // value with no line end, so the proxy has to give up without ever seeing one.
  const std::vector<Case> cases = {
      {"one field over 64 KiB", "X-Big: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"a trailer that never ends", std::string(1200, 'y') + ": " + std::string(2 << 20, 'z')},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    log_->Reset();
    Client c(address());
    c.Send("POST /content/42/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" +
           tc.trailer);
    EXPECT_TRUE(c.ClosedWithin(3s));
    EXPECT_THAT(log_->Text(), Not(HasSubstr("failed")));
  }
  expectAllFinished();
  // A new client is still served after both exchanges were cut off.
  Client c(address());
  c.Send("GET /content/42/echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace halyard::proxy
