// The real server stopped while work is under way on threads of its own: the
// stop ends that work and joins its threads before the store closes, and the
// exit is clean.
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>

#include "cmd/halyard/integration_fixture.h"
#include "server/graceful.h"
#include "util/testing/net.h"

namespace hyit {
namespace {

// An SMTP peer that accepts one connection and sends its greeting a byte a
// second, never ending the line: no read of the client ever times out, so
// only the server's own stop can end the mail.
class tricklingPeer {
 public:
  tricklingPeer() : fd_(halyard::util::testing::ListenLoopback()), port_(halyard::util::testing::LocalPort(fd_)) {
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      while (!done_ && ::send(c, "2", 1, MSG_NOSIGNAL) == 1) {
        for (int i = 0; i < 10 && !done_; i++) std::this_thread::sleep_for(100ms);
      }
      ::close(c);
    });
  }
  ~tricklingPeer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

class StoppedServer : public ResolvedServer {};

TEST_F(StoppedServer, AMailUnderWayIsCutOffAtTheGracefulLimitReportedAndJoinedBeforeACleanExit) {
  tricklingPeer peer;
  ServerProcess p({"--config", writeConfig(kPublishingConfig +
                                           "[Server]\nEmailProvider = SMTP\nSenderEmail = halyard@example.com\n"
                                           "Address = https://halyard.example.com/\n"
                                           "[SMTP]\nHost = 127.0.0.1\nPort = " +
                                           std::to_string(peer.port()) + "\nStartTLS = never\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  s->UserWithKey(root_, "pam", "publisher");
  // An anonymous reset answers at once and mails from the queue.
  const std::string reset = capture("curl -s -o /dev/null -w '%{http_code}' -X POST " + s->base +
                                    "/__api__/users/pam/password");
  EXPECT_EQ(reset, "200");
  const std::string addr = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_TRUE(p.WaitForInOrder({"Connecting to " + addr, "Establishing client against " + addr}, 15s))
      << p.Output();

  p.Signal(SIGTERM);
  const auto stopping = std::chrono::steady_clock::now();
  const auto limit = halyard::server::kGracefulShutdownTimeout + 15s;
  EXPECT_EQ(p.Wait(limit), 0) << p.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, limit);
  // The mail's own failure is reported before the drain's warning, on the
  // sender thread the drain then joined.
  EXPECT_TRUE(p.WaitForInOrder({"Error sending reset email to \\\"pam\\\" <pam@example.com> for user pam: "
                                "Cannot establish an SMTP connection: read tcp " + addr + ": context canceled",
                                "Warning: Mail dropped at shutdown while it was being sent: to "},
                               0s))
      << p.Output();
  EXPECT_EQ(p.Output().find("exiting without cleanup"), std::string::npos) << p.Output();
}

TEST_F(StoppedServer, HangUpsDuringTheStopLeaveNoThreadUnjoined) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  const size_t stopAt = p.Output().size();
  // One hang-up just ahead of the stop, so that one reload meets the stop
  // however late this process is scheduled next; then hang-ups until the
  // process has ended, without reaping it meanwhile: its pid cannot go to
  // another process.
  p.Signal(SIGHUP);
  p.Signal(SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + halyard::server::kGracefulShutdownTimeout + 15s;
  while (std::chrono::steady_clock::now() < limit) {
    siginfo_t info{};
    if (::waitid(P_PID, p.Pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
    p.Signal(SIGHUP);
    std::this_thread::sleep_for(2ms);
  }
  const int status = p.Wait(1s);
  EXPECT_EQ(status, 0) << p.Output();
  // At least one hang-up came early enough to reload.
  EXPECT_NE(p.Output().find("Loaded server configuration from", stopAt), std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().find("exiting without cleanup"), std::string::npos) << p.Output();
}

}  // namespace
}  // namespace hyit
