// Hostile HTTP against the built server over real sockets: heads and
// chunked bodies past the parser's bounds, requests that break the framing
// rules, and slow clients that would hold the handler threads. After each
// case the server must still be running and answering.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/halyard/integration_fixture.h"
#include "util/testing/raw_client.h"

namespace hyit {
namespace {

using Clock = std::chrono::steady_clock;
using Client = halyard::util::testing::RawClient;

// An API answer any client gets without signing in.
const std::string kPoll = "GET /__api__/v1/tasks/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
const std::string kUnauthorized = "HTTP/1.1 401 Unauthorized";

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Whether the process has ended (a zombie included), without reaping it.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

class HostileHTTP : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startServer();
  }

  // The server on the test's root, which a restart keeps.
  void startServer() {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", writeConfig(kPublishingConfig)});
    const std::string port = httpPort(*server_);
    ASSERT_FALSE(port.empty()) << server_->Output();
    ASSERT_TRUE(server_->WaitFor(kReachedTheEnd)) << server_->Output();
    address_ = "127.0.0.1:" + port;
    port_ = std::stoi(port);
  }

  // The server is running and answers a plain request.
  void expectServing() {
    ASSERT_FALSE(ended(server_->Pid())) << "the server exited:\n" << server_->Output();
    Client c(address_);
    c.Send(kPoll);
    const std::string got = c.ReadUntil("\r\n\r\n", 5000ms);
    EXPECT_EQ(statusLine(got), kUnauthorized) << got;
  }

  // What the server answered to input before closing (or within wait).
  std::string exchange(const std::string& input, std::chrono::milliseconds wait = 5000ms) {
    Client c(address_);
    c.Send(input);
    c.ClosedWithin(wait);
    return c.Take();
  }

  std::unique_ptr<ServerProcess> server_;
  std::string address_;
  int port_ = 0;
};

TEST_F(HostileHTTP, ParsingLimitsAnswer4xxAndTheServerStaysUp) {
  const std::string big(70000, 'a');
  const std::string chunkedHead = "POST /__login__ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, input, want;  // want "": closed without an answer is fine too
  } cases[] = {
      {"70 KB header value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"70 KB header name", "GET / HTTP/1.1\r\nHost: h\r\nX" + big + ": a\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"70 KB trailer", chunkedHead + "0\r\nX-T: " + big + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunk size not hex", chunkedHead + "ZZZ\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunk size overflows", chunkedHead + "fffffffffffffffffff\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"negative chunk size", chunkedHead + "-5\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunk without its CRLF", chunkedHead + "3\r\nabcX0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"huge chunk extension", chunkedHead + "3;x=" + big + "\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"coding before chunked",
       "POST /__login__ HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET /__api__/v1/tasks/x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET /__api__/v1/tasks/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(statusLine(exchange(tc.input)), tc.want);
    expectServing();
    if (HasFatalFailure()) return;
  }
}

TEST_F(HostileHTTP, SlowClientsNeitherStarveOthersNorDelayAnEarlyAnswer) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // The server inherits the test's limit; start it again with the raised one.
  server_.reset();
  startServer();
  if (HasFatalFailure()) return;

  // Bodies that never come: every one of them would hold a handler thread.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string slow = "POST /__login__ HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  std::vector<int> fds;
  for (int i = 0; i < 1100; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << i;
    ASSERT_EQ(::send(fd, slow.data(), slow.size(), MSG_NOSIGNAL), static_cast<ssize_t>(slow.size()));
  }
  std::this_thread::sleep_for(1s);

  auto start = Clock::now();
  Client other(address_);
  other.Send(kPoll);
  std::string got = other.ReadUntil("\r\n", 20000ms);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::printf("a request beside 1100 slow bodies took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(statusLine(got), kUnauthorized);
  EXPECT_LT(took, 1000ms);

  // None of the slow ones was answered: they are still waiting for their bodies.
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  EXPECT_EQ(::poll(polls.data(), polls.size(), 0), 0);
  for (int fd : fds) ::close(fd);

  // A body past what is discarded, refused before it is read: the answer
  // comes at once, although the client pauses.
  start = Clock::now();
  Client upload(address_);
  upload.Send("POST /__api__/v1/content HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
              "Content-Length: 10000000\r\n\r\n" + std::string(1000, 'x'));
  std::string refused = upload.ReadUntil("\r\n\r\n", 5000ms);
  EXPECT_EQ(statusLine(refused), kUnauthorized) << refused;
  EXPECT_NE(refused.find("\r\nConnection: close\r\n"), std::string::npos) << refused;
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(upload.ClosedWithin(5000ms));
  expectServing();
}

}  // namespace
}  // namespace hyit
