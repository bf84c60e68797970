/*
 * Tests the port authority's bookkeeping with a scripted finder and a clock moved by hand, so
 * those cases need no sockets or waiting. The real finders are then checked by binding the ports
 * they report. The last test forks a child to act as a second process competing for the ports
 * given to test programs.
 */
#include "util/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <set>

#include "util/fmt.h"
#include "util/testing/ports.h"

namespace halyard::util {
namespace {

using std::chrono::minutes;

// Hands out the scripted pairs in order (the last one again and again).
class ScriptedFinder final : public LocalPortFinder {
 public:
  // pairs must hold at least one entry, because FindListenPort reads the front without checking.
  explicit ScriptedFinder(std::deque<HostPort> pairs) : pairs_(std::move(pairs)) {}
  Result<HostPort> FindListenPort() override {
    // Counted before the failure check, so failing calls show up in the count too.
    ++calls;
    if (fail) return Unexpected(errors::New("listen tcp 127.0.0.1:0: bind: address already in use"));
    HostPort p = pairs_.front();
    if (pairs_.size() > 1) pairs_.pop_front();
    return p;
  }
  int calls = 0;
  bool fail = false;

 private:
  std::deque<HostPort> pairs_;
};

// Time stands still until a test adds to now. The function from fn() points at this object, so the
// clock must outlive the authority that uses it and must not be moved.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  SteadyClock fn() {
    return [this] { return now; };
  }
};

const HostPort kA{"127.0.0.1", 4000};
const HostPort kB{"127.0.0.1", 4001};

TEST(PortAuthority, RefusesPairsIssuedWithinExpiration) {
  FakeClock clock;
  // How the script is used up: the first kA is issued at 0 minutes; at 4 minutes the second is
  // refused and kB issued, which makes three calls; the next kA follows the release, and the last
  // follows the expiry.
  auto finder = std::make_shared<ScriptedFinder>(std::deque<HostPort>{kA, kA, kB, kA, kA});
  auto authority = newPortAuthority(finder, 10, minutes(5), clock.fn());
  EXPECT_EQ(*authority->FindListenPort(), kA);
  clock.now += minutes(4);
  EXPECT_EQ(*authority->FindListenPort(), kB);  // kA refused, next one tried
  EXPECT_EQ(finder->calls, 3);
  authority->Release(kA.host, kA.port);
  EXPECT_EQ(*authority->FindListenPort(), kA);  // released: accepted at once
  // A pair exactly 5 minutes old is still refused, as the authority's comparison is strict; the
  // extra nanosecond gets past it.
  clock.now += minutes(5) + std::chrono::nanoseconds(1);
  EXPECT_EQ(*authority->FindListenPort(), kA);  // expired
}

TEST(PortAuthority, ZeroExpirationAcceptsRepeats) {
  auto finder = std::make_shared<ScriptedFinder>(std::deque<HostPort>{kA});
  auto authority = newPortAuthority(finder, 10, Duration(0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*authority->FindListenPort(), kA);
  // Three searches and three calls: each repeat was accepted on its first try.
  EXPECT_EQ(finder->calls, 3);
}

TEST(PortAuthority, GivesUpAfterAttempts) {
  // Zero attempts still costs one call, because the search compares its count with the limit after
  // trying; 0 and 1 therefore behave alike.
  struct Case {
    int attempts;
    int finder_calls;  // during the failing search
  } cases[] = {{0, 1}, {1, 1}, {3, 3}, {10, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    auto finder = std::make_shared<ScriptedFinder>(std::deque<HostPort>{kA});
    auto authority = newPortAuthority(finder, 10, minutes(5));
    // Issues kA first, so the search below meets nothing but a refused pair. The count is reset to
    // leave this call out.
    ASSERT_TRUE(authority->FindListenPort());
    authority->SetAttempts(c.attempts);
    finder->calls = 0;
    auto got = authority->FindListenPort();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), Sprintf("cannot obtain an available port after %d attempts", c.attempts));
    EXPECT_EQ(finder->calls, c.finder_calls);
  }
}

TEST(PortAuthority, FinderFailureEndsSearchAtOnce) {
  auto finder = std::make_shared<ScriptedFinder>(std::deque<HostPort>{kA});
  finder->fail = true;
  auto got = newPortAuthority(finder, 10, minutes(5))->FindListenPort();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "listen tcp 127.0.0.1:0: bind: address already in use");
  EXPECT_EQ(finder->calls, 1);
}

// Closes the socket again at once, so a successful check leaves the port free for the next one.
bool CanBind(const HostPort& p) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(p.port));
  inet_pton(AF_INET, p.host.c_str(), &sa.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

TEST(PortFinders, ReportPortsThatCanBeBound) {
  auto plain = NewDefaultFinder()->FindListenPort();
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_GT(plain->port, 0);
  EXPECT_TRUE(CanBind(*plain));
  // Below the kernel's own range, where no outgoing connection can take it
  // before its process binds it, and free on every address.
  int low = 0, high = 0;
  FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  ASSERT_NE(range, nullptr);
  ASSERT_EQ(std::fscanf(range, "%d %d", &low, &high), 2);
  std::fclose(range);
  // The default finder needs 1000 ports between 1024 and low, or it falls back to a port the
  // kernel picks. Above 2048 there are at least 1025, so the room is there.
  if (low > 2048) {
    EXPECT_LT(plain->port, low);
  }
  EXPECT_TRUE(CanBind({"0.0.0.0", plain->port}));

  auto loop = NewLoopbackFinder()->FindListenPort();
  ASSERT_TRUE(loop) << loop.error().Message();
  unsigned a, b, c;
  char rest;
  // The trailing %c would match any character after the last number, so 3 conversions rather than
  // 4 show that the host ends there.
  ASSERT_EQ(sscanf(loop->host.c_str(), "127.%u.%u.%u%c", &a, &b, &c, &rest), 3) << loop->host;
  // RandInt excludes its upper bound: 255 gives at most 254, and the last number's 254 at most
  // 253.
  EXPECT_LE(a, 254u);
  EXPECT_LE(b, 254u);
  EXPECT_LE(c, 253u);
  EXPECT_TRUE(CanBind(*loop));
}

TEST(PortFinders, ProcessAuthoritiesNeverRepeatWithinExpiration) {
  std::set<HostPort> seen;
  for (int i = 0; i < 20; ++i) {
    auto p = DefaultPortFinder().FindListenPort();
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_TRUE(seen.insert(*p).second) << p->port;
  }
  // This authority lives as long as the process, so the pairs are given back rather than left
  // refused for later searches.
  for (const HostPort& p : seen) DefaultPortFinder().Release(p.host, p.port);
}

// Test programs' ports lie below the servers' own picks, and one handed out
// in one process is not handed out in another until the first has ended.
TEST(FreeLoopbackPortTest, PortsLieBelowTheServersAndAreClaimedAcrossProcesses) {
  const int servers = BelowEphemeralPorts().first;
  std::set<int> ports;
  for (int i = 0; i < 40; i++) {
    const int port = testing::FreeLoopbackPort();
    EXPECT_LT(port, servers);
    EXPECT_GE(port, 1024);
    EXPECT_TRUE(ports.insert(port).second) << port << " handed out twice";
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  // The child reports through its exit status and the pipe. It leaves by _exit, so the test
  // runner's exit handlers do not run a second time in the copy.
  if (child == 0) {
    int taken = 0;
    // Adds one for each port the child could claim; the sum is at most 40, which fits an exit
    // status.
    for (int port : ports) taken += testing::internal::ClaimPort(port) ? 1 : 0;
    const int own = testing::FreeLoopbackPort();
    (void)!::write(fds[1], &own, sizeof own);
    ::_exit(taken);
  }
  int status = 0, own = 0;
  // A single int fits in the pipe's buffer, so the child can write and exit before the parent
  // reads.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(::read(fds[0], &own, sizeof own), static_cast<ssize_t>(sizeof own));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "ports this process holds were claimed by another";
  EXPECT_EQ(ports.count(own), 0u);
  // The child is gone, and its claim with it.
  EXPECT_TRUE(testing::internal::ClaimPort(own));
}

}  // namespace
}  // namespace halyard::util
