#include "job/local_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "job/signal.h"
#include "util/capture.h"
#include "util/channel.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/ownership.h"
#include "util/spawn.h"

namespace halyard::job {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Status makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Unexpected(util::NewPathError("pipe", "", errno));
  r.fd = p[0];
  w.fd = p[1];
  return Ok();
}

// Feeds the input and copies both output streams until both are closed.
// The input stops with the output: a child that never reads it must not
// hold the copier, nor kill the server with SIGPIPE (WriteChildInput).
void copyStreams(Fd in, std::string text, Fd out, Fd err, std::shared_ptr<io::Writer> outW,
                 std::shared_ptr<io::Writer> errW, Fd stop, std::promise<void> done) {
  if (in.fd >= 0) ::fcntl(in.fd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (text.empty()) in.reset();
  char buf[32768];
  while (out.fd >= 0 || err.fd >= 0 || in.fd >= 0) {
    pollfd fds[4];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    const int stopIdx = static_cast<int>(n);
    fds[n++] = {stop.fd, POLLIN, 0};
    if (out.fd >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {out.fd, POLLIN, 0};
    }
    if (err.fd >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {err.fd, POLLIN, 0};
    }
    if (in.fd >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {in.fd, POLLOUT, 0};
    }
    // Without output pipes nothing tells when the child is gone; the input
    // then only gets what fits without waiting.
    const int r = ::poll(fds, n, (outIdx < 0 && errIdx < 0) ? 1000 : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) {
      if (outIdx < 0 && errIdx < 0) break;
      continue;
    }
    if (fds[stopIdx].revents != 0) break;
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      const ssize_t w = util::WriteChildInput(in.fd, std::string_view(text).substr(written));
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == text.size()) in.reset();
    }
    auto copy = [&](int idx, Fd& fd, const std::shared_ptr<io::Writer>& to) {
      if (idx < 0 || fds[idx].revents == 0) return;
      const ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (got <= 0) {
        fd.reset();
        return;
      }
      (void)to->Write(std::string_view(buf, static_cast<size_t>(got)));
    };
    copy(outIdx, out, outW);
    copy(errIdx, err, errW);
    if (out.fd < 0 && err.fd < 0 && outIdx >= 0) in.reset();
  }
  done.set_value();
}

}  // namespace

Result<session::KeyChannel> NewPidChannel(std::string_view key, const std::string& jobDir) {
  auto ch = session::NewKeyChannel(key);
  if (!ch) return Unexpected(Errorf("unable to create pipe: %s", ch.error()));
  auto closeBoth = [&] {
    ::close(ch->serverEnd);
    ::close(ch->helperEnd);
  };
  auto owner = util::GetFileOwnership(jobDir);
  if (!owner) {
    closeBoth();
    return Unexpected(Errorf("unable to determine ownership of job directory %s: %s", jobDir, owner.error()));
  }
  if (::fchown(ch->helperEnd, owner->uid, owner->gid) != 0) {
    const int e = errno;
    closeBoth();
    return Unexpected(Errorf("unable to chown pipe: %s", util::NewPathError("fchown", "pipe", e)));
  }
  return *ch;
}

LocalProcess::~LocalProcess() {
  if (copier_.joinable()) {
    // Never waited for: the child is killed so that the copier can end.
    (void)Signal(SIGKILL);
    (void)Wait();
  }
  if (stopW_ >= 0) ::close(stopW_);
}

Status LocalProcess::Wait() {
  std::call_once(waited_, [this] {
    // The child stays a zombie until reaped under the lock, so Signal never
    // reaches a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(m_);
      result_ = util::Wait(pid_);
      reaped_ = true;
    }
    // A descendant that kept the output streams open must not hold the
    // job's end for good: its output is given a grace period, then dropped.
    if (copierDone_.valid() && copierDone_.wait_for(kOutputGrace) != std::future_status::ready) {
      const char b = 0;
      (void)!::write(stopW_, &b, 1);
    }
    if (copier_.joinable()) copier_.join();
  });
  return result_;
}

Status LocalProcess::Signal(int sig) {
  std::lock_guard lock(m_);
  if (reaped_) return Unexpected(errors::New("os: process already finished"));
  return SignalPid(pid_, sig);
}

Result<std::unique_ptr<LocalProcess>> StartLocalProcess(LocalCommand c) {
  Fd inR, inW, outR, outW, errR, errW, stopR, stopW;
  {
    int in[2];
    HY_TRY(util::NewChildInput(in));
    inW.fd = in[0];
    inR.fd = in[1];
  }
  HY_TRY(makePipe(stopR, stopW));
  if (c.stdout) HY_TRY(makePipe(outR, outW));
  if (c.stderr) HY_TRY(makePipe(errR, errW));
  util::CmdKillOnExit(c.cmd, SIGKILL);
  util::SpawnFiles files{inR.fd, outW.fd, errW.fd, {}};
  if (c.fd3 >= 0) files.extra.push_back(c.fd3);
  auto pid = util::Spawn(c.cmd, files);
  inR.reset();
  outW.reset();
  errW.reset();
  if (!pid) return Unexpected(pid.error());
  std::unique_ptr<LocalProcess> p(new LocalProcess());
  p->pid_ = *pid;
  std::promise<void> done;
  p->copierDone_ = done.get_future();
  p->stopW_ = stopW.fd;
  stopW.fd = -1;
  p->copier_ = std::thread(copyStreams, std::move(inW), std::move(c.stdinText), std::move(outR), std::move(errR),
                           std::move(c.stdout), std::move(c.stderr), std::move(stopR), std::move(done));
  return p;
}

Result<int64_t> AwaitContentPid(int serverEnd, Duration limit) {
  auto pidc = util::MakeChannel<int64_t>(1);
  auto errc = util::MakeChannel<Error>(1);
  // The reader gets its own descriptor: the caller closes serverEnd when
  // this returns, while a reader that timed out may still be blocked on it.
  const int fd = ::fcntl(serverEnd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return Unexpected(Errorf("Unable to to obtain session child process identifier: %s",
                             util::NewPathError("dup", "pipe", errno)));
  }
  std::thread([fd, pidc, errc] {
    CommunicatePID(fd, *pidc, *errc);
    ::close(fd);
  }).detach();
  std::optional<int64_t> pid;
  std::optional<Error> err;
  const util::SelectResult r = util::Select({util::RecvCase(pidc, &pid), util::RecvCase(errc, &err)}, limit);
  if (r.status == util::RecvStatus::kValue && r.index == 0) return *pid;
  if (r.status == util::RecvStatus::kValue && r.index == 1) {
    return Unexpected(Errorf("Unable to to obtain session child process identifier: %s", *err));
  }
  // The blocked reader ends when the process dies and its end closes.
  return Unexpected(errors::New("The session child process identifier did not arrive"));
}

void TerminateIncompleteLaunch(LocalProcess& process, const Error& why,
                               const std::function<void(std::string_view format, const Error& arg)>& logError) {
  logError("Terminating incompletely launched process: %s", why);
  auto killed = process.Signal(SIGKILL);
  if (!killed && killed.error().Message() != "os: process already finished") {
    logError("Process termination erred: %s", killed.error());
  }
}

}  // namespace halyard::job
