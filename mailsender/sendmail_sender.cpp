/*
 * Delivers mail by running the local sendmail program as a child process and writing the message
 * to its input. Send and SendAsync meet in one private method, which has the shared helper parse
 * the message and call Sendmail; they differ in the stop they pass. One deadline covers both the
 * writing and the wait for the exit, and a child that was started is reaped before Sendmail
 * returns.
 */
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "mailsender/errors.h"
#include "mailsender/factory.h"
#include "util/capture.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/spawn.h"

extern char** environ;

namespace halyard::mailsender {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative time-out as "wait for ever".
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// How often a wait on the program looks at its stop.
constexpr int kStopCheckMs = 50;

// Writes everything before the deadline or the stop; a program that exits
// without reading gives EPIPE, never SIGPIPE (util::WriteChildInput).
Status feed(int fd, std::string_view text, Clock::time_point deadline, const Context& stop) {
  while (!text.empty()) {
    if (stop.Done()) return Unexpected(ErrCanceled);
    pollfd p{fd, POLLOUT, 0};
    const int left = msLeft(deadline);
    int rc = ::poll(&p, 1, std::min(left, kStopCheckMs));
    if (rc < 0 && errno == EINTR) continue;
    // With 120 ms left the poll waits 50 ms and the loop goes round; with 30 ms left it waited all
    // of them, so the deadline has passed.
    if (rc == 0 && left <= kStopCheckMs) return Unexpected(ErrTimeout);
    if (rc == 0) continue;
    ssize_t n = util::WriteChildInput(fd, text);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Unexpected(util::NewPathError("write", "|0", errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Whether the child has ended, without reaping it: an unreaped child's id
// cannot be reused, so a later kill reaches only this program.
bool ended(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 when the child still runs; si_pid then stays 0, hence the
  // comparison.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class sendmailMailSender final : public MailSender, public std::enable_shared_from_this<sendmailMailSender> {
 public:
  sendmailMailSender(std::shared_ptr<const mailMessageSendHelper> helper, std::chrono::milliseconds timeout)
      : helper_(std::move(helper)), timeout_(timeout) {}
  bool IsConfigured() const override { return true; }
  Status Send(const Context& ctx, const Message& message) const override {
    // The background context is never done, so a direct Send ends by the program's exit or the
    // time-out.
    return send(ctx, message, Context::Background());
  }
  void SendAsync(const Context& ctx, std::shared_ptr<const Message> message,
                 std::function<void(const Error&)> callback) const override {
    sendInBackground(
        *message,
        [self = shared_from_this(), ctx, message](const Context& stop) { return self->send(ctx, *message, stop); },
        std::move(callback));
  }

 private:
  Status send(const Context& ctx, const Message& message, const Context& stop) const {
    auto timeout = timeout_;
    return helper_->SendWithSender(
        ctx, [timeout, &stop](const ParsedMessage& p) { return Sendmail(p, timeout, stop); }, message);
  }

  std::shared_ptr<const mailMessageSendHelper> helper_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

Status Sendmail(const ParsedMessage& parsed, std::chrono::milliseconds timeout, const Context& stop) {
  const auto deadline = Clock::now() + timeout;
  util::Command cmd;
  cmd.path = "sendmail";
  cmd.args = {"sendmail", "-t"};
  for (char** e = environ; e != nullptr && *e != nullptr; e++) cmd.env.emplace_back(*e);
  int sv[2];
  HY_TRY(util::NewChildInput(sv));
  // The parent's copy of sv[1] is closed straight after: while it stayed open, a program that
  // exited without reading would not give EPIPE.
  auto pid = util::Spawn(cmd, util::SpawnFiles{sv[1], -1, -1, {}});
  ::close(sv[1]);
  if (!pid) {
    ::close(sv[0]);
    return Unexpected(pid.error());
  }
  // With -t the program takes the recipients from To, Cc and Bcc itself.
  auto fed = feed(sv[0], messageToReader(parsed, false), deadline, stop);
  ::close(sv[0]);
  bool killed = false;
  // A write that failed for another reason than time still waits for the exit here, so that the
  // program's own result can be reported.
  while (!ended(*pid)) {
    if (Clock::now() >= deadline || stop.Done()) {
      ::kill(*pid, SIGKILL);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reaps the child after a kill too; otherwise it would stay a zombie.
  auto waited = util::Wait(*pid);
  if (stop.Done()) return Unexpected(errors::Wrap("sendmail was stopped and killed", ErrCanceled));
  if (killed || (!fed && errors::Is(fed.error(), ErrTimeout))) {
    return Unexpected(errors::Wrap(Sprintf("sendmail did not finish within %v and was killed", Duration(timeout)),
                                   ErrTimeout));
  }
  // The program's failure goes before the write error, which is often just its consequence.
  if (!waited) return waited;
  return fed;
}

std::shared_ptr<const MailSender> newSendmailMailSender(std::shared_ptr<const mailMessageSendHelper> helper,
                                                        std::chrono::milliseconds timeout) {
  return std::make_shared<sendmailMailSender>(std::move(helper), timeout);
}

}  // namespace halyard::mailsender
