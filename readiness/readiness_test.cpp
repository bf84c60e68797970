/*
 * Runs the probing and the single GET against real loopback sockets, so refusals, resets, silence
 * and handshakes are genuine network events. A scripted server thread accepts connections one at a
 * time and picks its behaviour by connection index; a TLS twin serves one leaf certificate
 * instead. Tests take a port, start a server before or during the call or not at all, and compare
 * the outcome with elapsed time and the server's counters. Those counters are atomic and recorded
 * requests sit behind a mutex, because the server thread writes them while the test thread may
 * read. A server created by a helper thread is touched only after joining that thread.
 */
#include "readiness/readiness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "util/crypt/ca.h"
#include "util/crypt/session_tls.h"
#include "util/fmt.h"
#include "util/testing/ports.h"
#include "util/testing/net.h"

namespace halyard::readiness {
namespace {

namespace crypt = util::crypt;
namespace testing = util::testing;

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// What the loopback server does with each accepted connection.
enum class Reply { kAnswer500, kCloseAtOnce, kReset, kSilent, kInterimThen200 };

// A real HTTP/1.1 server on loopback; the behaviour of connection i is
// script[i] (the last entry repeats). Records every request it reads.
class LoopbackServer {
 public:
  // The socket is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns. The script needs at least one entry, because serve() indexes up to its
  // last one.
  LoopbackServer(int port, std::vector<Reply> script) : script_(std::move(script)) {
    fd_ = testing::ListenLoopback(port);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot listen on port " << port;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The thread polls and accepts on fd_, so it is joined before the descriptor is closed. It is
  // not joinable when listening failed, as it was never started.
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  int Connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is how soon an idle server notices stop_, and so bounds how long the
      // destructor waits for it.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted on accept, before any reply, so a client that has its answer is already included
      // in Connections().
      int i = connections_++;
      // With {kCloseAtOnce, kCloseAtOnce, kAnswer500}, connections 0 and 1 are closed, 2 is
      // answered, and 3 onwards are clamped to index 2 and answered as well.
      Reply r = script_[std::min<size_t>(static_cast<size_t>(i), script_.size() - 1)];
      // Handled on the accepting thread, so a silent connection keeps later ones waiting in the
      // listen backlog until it ends.
      handle(c, r);
    }
  }

  void handle(int c, Reply r) {
    // Closed without reading the request, so the client sees the connection end with no byte of a
    // response.
    if (r == Reply::kCloseAtOnce) {
      close(c);
      return;
    }
    if (r == Reply::kReset) {
      linger l{1, 0};  // close with RST
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(c);
      return;
    }
    std::string req = readRequest(c);
    {
      // Recorded before the reply goes out, so a test that has received its answer finds the
      // request in Requests(). The lock is released before the possibly long wait below.
      std::lock_guard lock(m_);
      requests_.push_back(req);
    }
    if (r == Reply::kSilent) {
      // Hold the connection open until the client gives up.
      pollfd p{c, POLLIN, 0};
      // The request has been read by now, so the client's close is what normally makes the socket
      // readable and ends the wait; 3 s is the cap.
      poll(&p, 1, 3000);
    } else {
      // The interim 100 and the final 200 go out in one send, so the client has to carry on
      // parsing past the first blank line in data it may already hold.
      std::string resp = r == Reply::kAnswer500
                             ? "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"
                             : "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      // MSG_NOSIGNAL turns a write to a departed client into an error reported here, instead of a
      // SIGPIPE that would end the test process.
      if (send(c, resp.data(), resp.size(), MSG_NOSIGNAL) < 0) ADD_FAILURE() << "send failed";
    }
    close(c);
  }

  // Reads up to the blank line that ends the headers, which is the whole of a GET without a body.
  // A close, an error or 2 s without data ends it early, and whatever arrived is returned.
  static std::string readRequest(int c) {
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    return req;
  }

  int fd_ = -1;
  std::vector<Reply> script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::vector<std::string> requests_;
};

int FreePort() { return util::testing::FreeLoopbackPort(); }

std::string URL(int port, std::string_view path = "/ready") { return Sprintf("http://127.0.0.1:%d%s", port, path); }

// Turns the relative deadline into an absolute one at the moment of the call, so time a test
// spends on setup beforehand does not count. The pause between attempts is fixed at 250 ms.
Status Probe(std::string_view url, Duration deadline_in, const Context& cancel = Context::Background(),
             Duration timeout = 1s) {
  return AttemptToHTTP(url, 250ms, timeout, Clock::now() + deadline_in.chrono(), cancel);
}

TEST(AttemptToHTTP, SucceedsOnAnyStatusAtTheFirstAttempt) {
  int port = FreePort();
  LoopbackServer server(port, {Reply::kAnswer500});
  // The query must reach the server and the fragment must not: "/app/?x=1#frag" is requested as
  // "/app/?x=1".
  Status st = Probe(URL(port, "/app/?x=1#frag"), 5s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(server.Connections(), 1);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].starts_with("GET /app/?x=1 HTTP/1.1\r\n")) << reqs[0];
  EXPECT_NE(reqs[0].find(Sprintf("\r\nHost: 127.0.0.1:%d\r\n", port)), std::string::npos) << reqs[0];
}

// Attempts at about 0, 250 and 500 ms are refused because nothing listens yet; the one at about
// 750 ms finds the server that started at 700 ms.
TEST(AttemptToHTTP, WaitsForAServerThatStartsLate) {
  int port = FreePort();
  auto start = Clock::now();
  std::unique_ptr<LoopbackServer> server;
  std::thread starter([&] {
    std::this_thread::sleep_for(700ms);
    server = std::make_unique<LoopbackServer>(port, std::vector<Reply>{Reply::kAnswer500});
  });
  Status st = Probe(URL(port), 10s);
  // The join makes the helper's write to server visible here. It also has to come before the
  // assertion, since returning with a joinable std::thread would terminate the process.
  starter.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_GE(Clock::now() - start, 700ms);
  EXPECT_LT(Clock::now() - start, 3s);  // retried every 250 ms, not at the deadline
  // Refused attempts never reached a listener, so just the successful one is counted.
  EXPECT_EQ(server->Connections(), 1);
}

// Growing pauses find a server soon after it listens while they are quick,
// and keep to the steady pause once the quick spell is over.
TEST(AttemptToHTTP, PausesGrowQuicklyThenKeepTheSteadyPause) {
  // In the first case pauses run 2, 4, 8, 16, then 20 ms, so a server up at 300 ms is found by
  // roughly 320 ms. In the second, attempts fall at about 0, 2, 6, 14, 30, 50, 70, 90 and 110 ms;
  // the quick spell of 100 ms is then over, and the next attempt comes a full second later, at
  // about 1.1 s, although the server has listened since 300 ms.
  struct Case {
    const char* name;
    RetryPauses pauses;
    Duration startsAfter;
    Duration atLeast;
    Duration below;
  } cases[] = {
      {"found within the quick pause", {2ms, 20ms, 5s, 250ms}, 300ms, 300ms, 450ms},
      {"steady after the quick spell", {2ms, 20ms, 100ms, 1s}, 300ms, 1s, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    auto start = Clock::now();
    std::unique_ptr<LoopbackServer> server;
    std::thread starter([&] {
      std::this_thread::sleep_for(c.startsAfter.chrono());
      server = std::make_unique<LoopbackServer>(port, std::vector<Reply>{Reply::kAnswer500});
    });
    Status st = AttemptToHTTP(URL(port), c.pauses, 1s, Clock::now() + 10s, Context::Background());
    // Taken before the join, so it measures the probe and not the helper thread.
    auto elapsed = Clock::now() - start;
    starter.join();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_GE(elapsed, c.atLeast.chrono());
    EXPECT_LT(elapsed, c.below.chrono());
    EXPECT_EQ(server->Connections(), 1);
  }
}

// Refused attempts run at about 0, 250, 500, 750 and 1000 ms, and the deadline falls inside the
// pause after the last. The lower bound checks that the probe does not give up before the
// deadline, the upper one that it does not linger after it.
TEST(AttemptToHTTP, TimesOutWhenServerNeverStarts) {
  int port = FreePort();
  auto start = Clock::now();
  Status st = Probe(URL(port), 1200ms);
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_NE(errors::As<ConnectionTimeoutError>(st.error()), nullptr) << st.error().Message();
  EXPECT_EQ(st.error().Message(), "Connection attempts were not successful before timeout was reached.");
  EXPECT_GE(elapsed, 1200ms);
  EXPECT_LT(elapsed, 2s);
}

// Each script entry should cost exactly one attempt, so the connection count must equal the
// script's length. The 300 ms attempt limit keeps the silent case short: about 300 ms of waiting,
// a 250 ms pause, then the answer.
TEST(AttemptToHTTP, RetriesClosedResetAndSilentConnections) {
  struct Case {
    const char* name;
    std::vector<Reply> script;
  } cases[] = {
      {"closed before a response", {Reply::kCloseAtOnce, Reply::kCloseAtOnce, Reply::kAnswer500}},
      {"reset", {Reply::kReset, Reply::kAnswer500}},
      {"attempt time-out", {Reply::kSilent, Reply::kAnswer500}},
      {"interim response skipped", {Reply::kInterimThen200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    LoopbackServer server(port, c.script);
    Status st = Probe(URL(port), 10s, Context::Background(), 300ms);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(server.Connections(), static_cast<int>(c.script.size()));
  }
}

// Nothing listens on the port, so without the cancel at 400 ms the probe would go on to its 10 s
// deadline. Ending within 1 s shows that the cancel stopped it.
TEST(AttemptToHTTP, CancelStopsTheWait) {
  int port = FreePort();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture gives the thread its own copy of the cancel function from the structured
  // binding.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(400ms);
    cancel();
  });
  auto start = Clock::now();
  Status st = Probe(URL(port), 10s, ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_NE(errors::As<ConnectionCanceledError>(st.error()), nullptr) << st.error().Message();
  EXPECT_EQ(st.error().Message(), "Connection attempts were not successful before canceled.");
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(AttemptToHTTP, CancelledBeforeTheCallSendsNothing) {
  int port = FreePort();
  LoopbackServer server(port, {Reply::kAnswer500});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Status st = Probe(URL(port), 5s, ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(errors::As<ConnectionCanceledError>(st.error()), nullptr);
  // The server was listening throughout, so a stray attempt would have connected; the sleep gives
  // the accepting thread time to count it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.Connections(), 0);
}

// A 500 is a successful result here, not an error. The second case proves that the interim 100 is
// skipped, since both the status and the body must come from the response after it.
TEST(Get, ReturnsStatusAndBodyOfAnyAnswer) {
  struct Case {
    Reply reply;
    int status;
    std::string body;
  } cases[] = {{Reply::kAnswer500, 500, ""}, {Reply::kInterimThen200, 200, "ok"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    int port = FreePort();
    LoopbackServer server(port, {c.reply});
    auto r = Get(nullptr, URL(port, "/ping"), 1s, Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

// The server never answers, so only the cancel at 200 ms or the 5 s limit can end the call, and
// the 2 s bound tells them apart. Unlike the probing, Get reports the context's own ErrCanceled.
TEST(Get, CancelEndsAPendingRequestAtOnce) {
  int port = FreePort();
  LoopbackServer server(port, {Reply::kSilent});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = Get(nullptr, URL(port, "/ping"), 5s, ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << r.error().Message();
  EXPECT_LT(Clock::now() - start, 2s);
}

// A failure wrongly taken as retryable would be repeated until the 5 s deadline and end as a
// ConnectionTimeoutError, so the error type and the 4 s bound both check that it was final. The
// .invalid domain is reserved and never resolves, while the other URLs fail before a server is
// needed.
TEST(AttemptToHTTP, FinalFailuresEndAtOnce) {
  struct Case {
    std::string url;
    std::string message_prefix;
  } cases[] = {
      {"http://no-such-host.invalid/", "Get \"http://no-such-host.invalid/\": dial tcp: lookup no-such-host.invalid: "},
      {"https://127.0.0.1:1/", "Get \"https://127.0.0.1:1/\": unsupported protocol scheme \"https\""},
      {"http://127.0.0.1:x/", "Get \"http://127.0.0.1:x/\": parse \"http://127.0.0.1:x/\": invalid port"},
      {"http:///path", "Get \"http:///path\": http: no Host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto start = Clock::now();
    Status st = Probe(c.url, 5s);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.message_prefix)) << st.error().Message();
    EXPECT_EQ(errors::As<ConnectionTimeoutError>(st.error()), nullptr);
    EXPECT_FALSE(retryableHTTPError(st.error()));
    EXPECT_LT(Clock::now() - start, 4s);
  }
}

// An HTTPS server on a given loopback port holding one leaf; it answers every
// request with 500 and counts completed handshakes.
class LoopbackTLSServer {
 public:
  // The first dropFirst connections are closed at once, before any TLS.
  LoopbackTLSServer(int port, const crypt::SignedCertificate& leaf, int dropFirst = 0) : dropFirst_(dropFirst) {
    // This applies to the whole process; SSL_write takes no flags, so MSG_NOSIGNAL cannot be
    // passed as in the plain server.
    std::signal(SIGPIPE, SIG_IGN);  // a client refusing the leaf may close first
    ctx_ = testing::NewTLSServerContext(leaf.cert->PEM(), *leaf.key->MarshalECPrivateKeyPEM());
    EXPECT_NE(ctx_, nullptr);

    fd_ = testing::ListenLoopback(port);
    if (fd_ < 0) {
      ADD_FAILURE() << "cannot listen on port " << port;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The server thread uses both fd_ and ctx_, so it must have ended before either is released.
  ~LoopbackTLSServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int Connections() const { return connections_; }
  int Handshakes() const { return handshakes_; }
  std::string FirstRequest() {
    std::lock_guard lock(m_);
    return request_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Compares a count that starts at 1: with dropFirst 2, connections 1 and 2 are closed and
      // the third gets a handshake.
      if (++connections_ <= dropFirst_) {
        close(c);
        continue;
      }
      // Limits each blocking receive inside SSL_accept and SSL_read to 3 s, so a client that falls
      // silent cannot hold this thread, and the destructor's join, indefinitely.
      timeval tv{3, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // Only a result of 1 is a completed handshake. A client that rejects the leaf takes the
      // other path, straight to the release of the connection.
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        {
          std::lock_guard lock(m_);
          if (request_.empty()) request_ = req;
        }
        std::string resp = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        // Sends the close notification before the socket closes, so the client sees an orderly end
        // of the TLS stream. The peer's own notification is not awaited.
        SSL_shutdown(ssl);
      }
      // SSL_set_fd leaves ownership of the descriptor with the caller, so freeing the session does
      // not close c.
      SSL_free(ssl);
      close(c);
    }
  }

  int dropFirst_ = 0;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, handshakes_{0};
  std::mutex m_;
  std::string request_;
};

class AttemptToHTTPS : public ::testing::Test {
 protected:
  // Runs before each test, so every test has its own authority and a leaf signed in one means
  // nothing to another.
  void SetUp() override {
    auto ca = crypt::NewCA();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = *ca;
  }
  // Inside the fixture's tests this and Probe below hide the plain-HTTP functions of the same
  // names.
  std::string URL(int port) const { return Sprintf("https://127.0.0.1:%d/ready", port); }
  Status Probe(int port, Duration deadline_in) const {
    return AttemptToHTTP(ca_, URL(port), 250ms, 1s, Clock::now() + deadline_in.chrono(), Context::Background());
  }
  std::shared_ptr<const crypt::CA> ca_;
};

TEST_F(AttemptToHTTPS, WaitsForASessionServerThatStartsLate) {
  auto leaf = ca_->Sign({std::string(crypt::kSessionServerName)}, {});
  ASSERT_TRUE(leaf);
  int port = FreePort();
  auto start = Clock::now();
  std::unique_ptr<LoopbackTLSServer> server;
  std::thread starter([&] {
    std::this_thread::sleep_for(700ms);
    server = std::make_unique<LoopbackTLSServer>(port, *leaf);
  });
  Status st = Probe(port, 10s);
  starter.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_GE(Clock::now() - start, 700ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(server->Handshakes(), 1);
  std::string req = server->FirstRequest();
  EXPECT_TRUE(req.starts_with("GET /ready HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find(Sprintf("\r\nHost: 127.0.0.1:%d\r\n", port)), std::string::npos) << req;
}

// A connection lost before TLS is up is retryable, unlike a certificate failure. Two drops and two
// 250 ms pauses lead to a third connection, the only one to complete a handshake.
TEST_F(AttemptToHTTPS, ConnectionsDroppedDuringTheHandshakeAreRetried) {
  auto leaf = ca_->Sign({std::string(crypt::kSessionServerName)}, {});
  ASSERT_TRUE(leaf);
  int port = FreePort();
  LoopbackTLSServer server(port, *leaf, 2);
  Status st = Probe(port, 10s);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(server.Handshakes(), 1);
}

TEST_F(AttemptToHTTPS, UntrustedLeafFailsAtOnce) {
  auto other = crypt::NewCA();
  ASSERT_TRUE(other);
  // Signed for the same server name as a good leaf, so the issuing authority is what makes
  // verification fail.
  auto foreign = (*other)->Sign({std::string(crypt::kSessionServerName)}, {});
  ASSERT_TRUE(foreign);
  int port = FreePort();
  LoopbackTLSServer server(port, *foreign);
  auto start = Clock::now();
  Status st = Probe(port, 5s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with(
      Sprintf("Get \"%s\": tls handshake with 127.0.0.1:%d: certificate verify failed", URL(port), port)))
      << st.error().Message();
  EXPECT_FALSE(retryableHTTPError(st.error()));
  EXPECT_LT(Clock::now() - start, 1s);
  // A single connection shows that the verification failure was not retried.
  EXPECT_EQ(server.Connections(), 1);
}

// A null authority and a no-op one must give the same refusal. No server is started: an attempt to
// dial would have produced a different message.
TEST_F(AttemptToHTTPS, HTTPSNeedsATLSAuthority) {
  for (const auto& ca : {std::shared_ptr<const crypt::CA>(), crypt::NewNoOpCA()}) {
    Status st = AttemptToHTTP(ca, "https://127.0.0.1:1/", 250ms, 1s, Clock::now() + 5s, Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "Get \"https://127.0.0.1:1/\": unsupported protocol scheme \"https\"");
  }
}

}  // namespace
}  // namespace halyard::readiness
