/*
 * Runs DialTCP against real loopback sockets for its three outcomes: a usable connection, an
 * immediate failure and a timeout. Ports are chosen by the kernel and read back with LocalPort, so
 * the tests need no fixed port. Expected messages are built from that port, and the netOpError
 * inside is checked apart from the text.
 */
#include "util/dial.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "util/fd_closer.h"
#include "util/net_error.h"
#include "util/testing/net.h"

namespace halyard::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DialTCPTest, ConnectsToALoopbackListener) {
  FdCloser listener(testing::ListenLoopback());
  ASSERT_GE(listener.get(), 0);
  const std::string port = std::to_string(testing::LocalPort(listener.get()));
  auto fd = DialTCP("localhost", port, Clock::now() + 2s);
  ASSERT_TRUE(fd) << fd.error().Message();
  FdCloser conn(*fd);
  // The kernel finishes the handshake from the listen queue, so the dial above can succeed before
  // accept is called, all in one thread.
  FdCloser accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_GE(accepted.get(), 0);
  ASSERT_EQ(::send(conn.get(), "x", 1, MSG_NOSIGNAL), 1);
  char c = 0;
  EXPECT_EQ(::recv(accepted.get(), &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
}

TEST(DialTCPTest, FailuresNameTheAddressAndKeepTheSystemError) {
  // Bound but never listening: the port refuses connections.
  int bound = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets bind pick a free one.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Holding the socket open keeps the port taken, so no other process can start listening on it
  // during the cases.
  FdCloser keep(bound);
  const std::string refused = std::to_string(testing::LocalPort(bound));

  struct Case {
    std::string host, port, want;
    int errnum;  // -1: no netOpError
  };
  // The host ending in .invalid relies on a top-level name reserved never to resolve. "http" is
  // refused although it is a known service name, because only decimal ports are accepted.
  const std::vector<Case> cases = {
      {"127.0.0.1", refused, "dial tcp 127.0.0.1:" + refused + ": connect: connection refused", ECONNREFUSED},
      {"::1", refused, "", ECONNREFUSED},  // only checked for its brackets below
      {"127.0.0.1", "99999", "dial tcp: address 99999: invalid port", -1},
      {"127.0.0.1", "http", "dial tcp: address http: invalid port", -1},
      {"no-such-host.invalid", "80", "dial tcp: lookup no-such-host.invalid: no such host", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    auto fd = DialTCP(c.host, c.port, Clock::now() + 2s);
    ASSERT_FALSE(fd);
    // The system error for ::1 depends on whether the machine has IPv6, so only the bracketed
    // prefix is compared.
    if (c.want.empty()) {
      EXPECT_TRUE(fd.error().Message().starts_with("dial tcp [::1]:" + refused + ": ")) << fd.error().Message();
      continue;
    }
    EXPECT_EQ(fd.error().Message(), c.want);
    const auto* op = errors::As<netOpError>(fd.error());
    // Port and lookup failures happen before any socket exists and so carry no netOpError.
    if (c.errnum < 0) {
      EXPECT_EQ(op, nullptr);
    } else {
      ASSERT_NE(op, nullptr);
      EXPECT_EQ(op->Errno(), c.errnum);
      EXPECT_FALSE(op->Timeout());
    }
  }
}

TEST(DialTCPTest, AListenerThatNeverAcceptsTimesOutAtTheDeadline) {
  // A backlog of 0 with nobody accepting: once the queue is full the
  // kernel drops further handshakes, so a dial waits until its deadline.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  FdCloser listener(fd);
  const std::string port = std::to_string(testing::LocalPort(fd));
  // Keeps the successful connections open while later dials are made against the filling queue.
  std::vector<std::unique_ptr<FdCloser>> queued;
  // How many dials the queue takes is up to the kernel, so up to four are tried and the first that
  // fails is examined.
  for (int i = 0; i < 4; i++) {
    const auto start = Clock::now();
    auto conn = DialTCP("127.0.0.1", port, start + 300ms);
    if (conn) {
      queued.push_back(std::make_unique<FdCloser>(*conn));
      continue;
    }
    EXPECT_EQ(conn.error().Message(), "dial tcp 127.0.0.1:" + port + ": i/o timeout");
    const auto* op = errors::As<netOpError>(conn.error());
    ASSERT_NE(op, nullptr);
    EXPECT_TRUE(op->Timeout());
    // The bound lies 50 ms below the 300 ms deadline; it shows that the dial waited and did not
    // fail at once.
    EXPECT_GE(Clock::now() - start, 250ms);
    return;
  }
  FAIL() << "every dial was queued";
}

}  // namespace
}  // namespace halyard::util
