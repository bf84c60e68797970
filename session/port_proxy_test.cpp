#include "session/port_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "session/relay.h"
#include "util/io.h"
#include "util/testing/fs.h"

namespace halyard::session {
namespace {

using namespace std::chrono_literals;

// A port on loopback that nothing listens on (bound once, then closed).
std::string closedAddress() {
  auto l = Listener::New(nullptr, "127.0.0.1:0");
  EXPECT_TRUE(l);
  return (*l)->Addr();
}

// A loopback port nothing listens on for as long as this process runs: a
// socket bound to it, never listening, refuses connections and keeps it from
// other programs' binds (a port that was only closed again could become
// another test's listener, which answered a health check here once).
std::string heldClosedAddress() {
  static std::vector<int> held;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  held.push_back(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A content service of the standard library: echoes a request's method,
// body length and forwarding headers, streams /chunked in pieces, /big as
// 5 MB and /huge as 64 MB (marking the end of its writing in DIR/huge.done),
// breaks off /reset with a reset after 10 of 100000 bytes, and upgrades
// /tunnel (answers what came once the client's side ended) and /first (ends
// its own side first and keeps what the client sends after in DIR/got).
const char* kService = R"(import http.server, socket, struct, sys
d = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def drain(self):
        got = b""
        while True:
            b = self.connection.recv(65536)
            if not b: return got
            got += b
    def reply(self):
        n = int(self.headers.get("Content-Length") or 0)
        got = self.rfile.read(n) if n else b""
        if self.path in ("/tunnel", "/first"):
            self.send_response(101)
            self.send_header("Upgrade", "test")
            self.send_header("Connection", "Upgrade")
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            if self.path == "/tunnel":
                self.connection.sendall(b"got:" + self.drain())
                self.connection.shutdown(socket.SHUT_WR)
            else:
                self.connection.sendall(b"hello")
                self.connection.shutdown(socket.SHUT_WR)
                open(d + "/got", "wb").write(self.drain())
            return
        if self.path == "/reset":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"one,", b"two,", b"three"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        sizes = {"/big": 5 << 20, "/huge": 64 << 20}
        body = b"x" * sizes[self.path] if self.path in sizes else (
            "%s %d proto=%s host=%s" % (self.command, len(got), self.headers.get("X-Forwarded-Proto"),
                                        self.headers.get("X-Forwarded-Host"))).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        if self.path == "/huge":
            self.wfile.flush()
            open(d + "/huge.done", "w").close()
    do_GET = do_POST = reply
http.server.ThreadingHTTPServer.handle_error = lambda *a: None
http.server.ThreadingHTTPServer.request_queue_size = 512
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

// A client connection to host:port, over TLS when asked (the relay's
// certificate unchecked); a small receive buffer makes a slow reader.
class rawClient {
 public:
  explicit rawClient(const std::string& address, int receiveBuffer = 0, bool tls = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{20, 0};  // a relay that stalls fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connected_ && tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  ~rawClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                        : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutWrite() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  // Closes with a reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // Reads until text has come (or the end); what came.
  std::string readUntil(std::string_view text) {
    std::string got;
    char buf[65536];
    while (got.find(text) == std::string::npos) {
      const ssize_t n = read(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Bytes to the end; -1 when the connection failed or stalled instead.
  long long countToEnd() {
    long long total = 0;
    char buf[65536];
    for (;;) {
      const ssize_t n = read(buf, sizeof buf);
      if (n == 0) return total;
      if (n < 0) return -1;
      total += n;
    }
  }
  // Whether the last read ended at the end rather than a stall.
  bool ended() const { return ended_; }

 private:
  ssize_t read(char* buf, size_t n) {
    ssize_t r;
    if (ssl_ == nullptr) {
      r = ::recv(fd_, buf, n, 0);
    } else {
      r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r <= 0) {
        const int err = SSL_get_error(ssl_, static_cast<int>(r));
        // A close notify, or the connection's end without one.
        r = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SSL && errno != EAGAIN) ? 0 : -1;
        ERR_clear_error();
      }
    }
    ended_ = r == 0;
    return r;
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool ended_ = false;
};

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the helper's main does: a TLS write to a peer that reset raises
    // SIGPIPE, which would end this whole test program.
    ::signal(SIGPIPE, SIG_IGN);
    util::testing::WriteFile(dir_ / "service.py", kService);
    content_ = closedAddress();
    const std::string port = content_.substr(content_.rfind(':') + 1);
    service_ = ::fork();
    if (service_ == 0) {
      // Ends with this program, which would otherwise leave it holding the
      // test runner's output open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execl("/usr/bin/python3", "python3", (dir_ / "service.py").c_str(), port.c_str(), dir_.path().c_str(),
              nullptr);
      ::_exit(127);
    }
    SessionLogger quiet(std::make_shared<io::StringWriter>(), false);
    auto checker = NewProxyHealthChecker(quiet, quiet, 1000ms);
    ASSERT_TRUE(PollProxyHealth(Context::Background(), *checker, content_, 50ms, std::chrono::steady_clock::now() + 10s));
    proxy_ = start(content_);
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
        (dir_ / "tls.key") + " -out " + (dir_ / "tls.crt") + " 2>/dev/null");
    auto tls = TlsConfig::New(util::testing::ReadFile(dir_ / "tls.key"), util::testing::ReadFile(dir_ / "tls.crt"));
    ASSERT_TRUE(tls) << tls.error().Message();
    tlsProxy_ = start(content_, *tls);
  }
  void TearDown() override {
    ::kill(service_, SIGKILL);
    ::waitpid(service_, nullptr, 0);
    for (auto& [server, thread] : servers_) {
      (void)server->Shutdown(Duration(100ms));
      thread.join();
    }
  }
  // A relaying server in front of target; its address.
  std::string start(const std::string& target, std::shared_ptr<TlsConfig> tls = nullptr) {
    auto l = Listener::New(std::move(tls), "127.0.0.1:0");
    EXPECT_TRUE(l);
    const std::string addr = (*l)->Addr();
    auto server = std::make_shared<RelayServer>(std::move(*l), target, debug_);
    servers_.emplace_back(server, std::thread([server] { (void)server->Serve(); }));
    return addr;
  }
  SessionLogger debug_{std::make_shared<io::StringWriter>(), false};
  util::testing::TempDir dir_;
  std::string content_, proxy_, tlsProxy_;
  pid_t service_ = -1;
  std::vector<std::pair<std::shared_ptr<RelayServer>, std::thread>> servers_;
};

TEST_F(Relay, StreamsBodiesBothWaysOverOneKeptConnection) {
  const std::string up = dir_ / "up";
  run("head -c 1048576 /dev/zero > " + up);
  for (const auto& [proxy, scheme] : {std::pair{proxy_, "http"}, std::pair{tlsProxy_, "https"}}) {
    SCOPED_TRACE(scheme);
    const std::string base = std::string(scheme) + "://" + proxy;
    // Two requests on one connection, the second a 1 MB upload.
    const std::string two = run("curl -sk -H 'Host: outside' " + base + "/a --next -sk --data-binary @" + up + " " +
                                base + "/b -w ' %{num_connects}'");
    EXPECT_EQ(two, "GET 0 proto=http host=outsidePOST 1048576 proto=http host=" + proxy + " 0");
    EXPECT_EQ(run("curl -sk " + base + "/chunked"), "one,two,three");
    // A reader slower than the service: the body comes whole.
    EXPECT_EQ(run("curl -sk --limit-rate 8M " + base + "/big | wc -c"), "5242880\n");
    // A client waiting for 100 Continue gets it from the service.
    EXPECT_EQ(run("curl -sk -H 'Expect: 100-continue' --data-binary @" + up + " " + base + "/c"),
              "POST 1048576 proto=http host=" + proxy);
  }
  // Plain HTTP sent to the TLS port gets a plain answer.
  EXPECT_EQ(run("curl -s -w ' %{http_code}' http://" + tlsProxy_ + "/a"),
            "Client sent an HTTP request to an HTTPS server.\n 400");
}

TEST_F(Relay, AnUnreachableServiceIsABadGateway) {
  const std::string dead = start(heldClosedAddress());
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' http://" + dead + "/"), "502");
}

TEST_F(Relay, ASlowReaderHoldsTheServiceBack) {
  rawClient c(proxy_, 16 * 1024);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("GET /huge HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Unread, 64 MB cannot all have left the service: the sockets and the
  // relay's bounded buffers hold a few MB at most.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "huge.done"));
  const long long total = c.countToEnd();
  EXPECT_GT(total, 64LL << 20);  // the body and its head
  EXPECT_LT(total, (64LL << 20) + 1024);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "huge.done"));
}

TEST_F(Relay, HalfClosesPassThroughATunnelEachWay) {
  const std::string upgrade = " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n";
  for (const auto& [proxy, tls] : {std::pair{proxy_, false}, std::pair{tlsProxy_, true}}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    {
      SCOPED_TRACE("the client ends its side first");
      rawClient c(proxy, 0, tls);
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.send("GET /tunnel" + upgrade));
      ASSERT_NE(c.readUntil("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
      ASSERT_TRUE(c.send("ping"));
      c.shutWrite();
      EXPECT_EQ(c.readUntil("never"), "got:ping");
      EXPECT_TRUE(c.ended());
    }
    {
      SCOPED_TRACE("the service ends its side first");
      ::unlink((dir_ / "got").c_str());
      rawClient c(proxy, 0, tls);
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.send("GET /first" + upgrade));
      const std::string head = c.readUntil("hello");
      ASSERT_NE(head.find("101 Switching Protocols"), std::string::npos);
      EXPECT_EQ(c.readUntil("never"), "");  // the end, while the client's side stays open
      EXPECT_TRUE(c.ended());
      ASSERT_TRUE(c.send("late"));
      c.shutWrite();
      for (int i = 0; i < 100 && util::testing::ReadFile(dir_ / "got") != "late"; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(util::testing::ReadFile(dir_ / "got"), "late");
    }
  }
}

TEST_F(Relay, ManyConnectionsAtOnceEachGetTheirOwnAnswers) {
  constexpr int kConnections = 300;
  std::vector<std::unique_ptr<rawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<rawClient>(proxy_));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // Every connection open before any request, each asking twice.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kConnections; ++i) {
      ASSERT_TRUE(clients[i]->send("GET / HTTP/1.1\r\nHost: c" + std::to_string(i) + "\r\n\r\n"));
    }
    for (int i = 0; i < kConnections; ++i) {
      const std::string want = "host=c" + std::to_string(i);
      EXPECT_NE(clients[i]->readUntil(want).find(want), std::string::npos) << i;
    }
  }
}

TEST_F(Relay, RunningOutOfDescriptorsPausesAcceptsAndKeepsServingOpenConnections) {
  auto out = std::make_shared<io::StringWriter>();
  SessionLogger logger(out, true);
  auto l = Listener::New(nullptr, "127.0.0.1:0");
  ASSERT_TRUE(l);
  const std::string addr = (*l)->Addr();
  auto server = std::make_shared<RelayServer>(std::move(*l), content_, debug_, 1, &logger);
  servers_.emplace_back(server, std::thread([server] { (void)server->Serve(); }));
  rawClient kept(addr);
  ASSERT_TRUE(kept.send("GET /one HTTP/1.1\r\nHost: k\r\n\r\n"));
  ASSERT_NE(kept.readUntil("host=k").find("host=k"), std::string::npos);

  // Every descriptor below the limit in use: the next accept fails.
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  const int marker = ::dup(waiting);
  low.rlim_cur = static_cast<rlim_t>(marker);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(waiting)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(600ms);
  EXPECT_LT(cpu() - before, 150ms) << "the accept loop spins";
  ASSERT_TRUE(kept.send("GET /two HTTP/1.1\r\nHost: still\r\n\r\n"));
  EXPECT_NE(kept.readUntil("host=still").find("host=still"), std::string::npos);

  for (int fd : fillers) ::close(fd);
  ::close(marker);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  const std::string_view ask = "GET /three HTTP/1.1\r\nHost: late\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(waiting, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  timeval tv{10, 0};
  ::setsockopt(waiting, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(waiting, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(waiting);
  EXPECT_NE(got.find("host=late"), std::string::npos) << got;
  size_t episodes = 0;
  for (size_t at = 0; (at = out->out.find("accept: ", at)) != std::string::npos; at++) episodes++;
  EXPECT_EQ(episodes, 2u) << out->out;  // the pause begun, and ended
  EXPECT_NE(out->out.find("too many open files"), std::string::npos) << out->out;
}

TEST_F(Relay, APeerThatResetsEndsOnlyItsOwnConnection) {
  for (const auto& [proxy, tls] : {std::pair{proxy_, false}, std::pair{tlsProxy_, true}}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    {
      SCOPED_TRACE("the client resets in the middle of a large body");
      rawClient c(proxy, 16 * 1024, tls);
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_NE(c.readUntil("xxxx").find("200 OK"), std::string::npos);
      c.reset();
    }
    {
      SCOPED_TRACE("the service resets in the middle of its body");
      rawClient c(proxy, 0, tls);
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.send("GET /reset HTTP/1.1\r\nHost: x\r\n\r\n"));
      // The client sees what came and then the end, not a stall.
      const std::string got = c.readUntil("never");
      EXPECT_TRUE(c.ended());
      EXPECT_LT(got.size(), 1000u);
    }
  }
  EXPECT_EQ(run("curl -s http://" + proxy_ + "/a"), "GET 0 proto=http host=" + proxy_);
  EXPECT_EQ(run("curl -sk https://" + tlsProxy_ + "/a"), "GET 0 proto=http host=" + tlsProxy_);
}

// A port nothing listens on, and a listener whose connections are never
// answered (the kernel completes them; nobody accepts): both are down until
// the deadline.
TEST(ProxyHealth, PollsUntilTheDeadlineAndTheSessionEndsThen) {
  auto silent = Listener::New(nullptr, "127.0.0.1:0");
  ASSERT_TRUE(silent);
  for (const std::string& content : {heldClosedAddress(), (*silent)->Addr()}) {
    SCOPED_TRACE(content);
    auto out = std::make_shared<io::StringWriter>();
    SessionLogger logger(out, true);
    SessionLogger debug(out, false);
    std::atomic<bool> cancelled{false};
    ProxyTask task{content, closedAddress(), nullptr, 50ms, 600ms, 200ms};
    const auto began = std::chrono::steady_clock::now();
    Proxy(Context::Background(), logger, debug, [&] { cancelled = true; }, task);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(cancelled);
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 3s);
    EXPECT_NE(out->out.find("Content service at " + task.contentAddress +
                            " is not available: Proxy health check attempts were not successful before timeout was "
                            "reached."),
              std::string::npos)
        << out->out;
  }
}

}  // namespace
}  // namespace halyard::session
