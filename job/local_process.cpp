#include "job/local_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "job/session/key_channel.h"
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

// A file of a /proc/PID directory, read through that directory's
// descriptor: once the process has gone, the read fails even when its id
// has been given to another process meanwhile.
std::string readAt(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The pid namespace of the process whose /proc directory is dir.
std::string namespaceAt(int dir) {
  char buf[128];
  const ssize_t n = ::readlinkat(dir, "ns/pid", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int openProc(int64_t pid) {
  return ::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The ids of the process in each namespace from ours down: "NSpid".
std::vector<int64_t> namespacePids(int dir) {
  std::istringstream in(readAt(dir, "status"));
  std::vector<int64_t> ids;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream fields(line.substr(6));
    for (int64_t id; fields >> id;) ids.push_back(id);
    break;
  }
  return ids;
}

std::vector<int64_t> childrenAt(int dir) {
  std::vector<int64_t> kids;
  const int tasks = ::openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0) return kids;
  DIR* d = ::fdopendir(tasks);
  if (d == nullptr) {
    ::close(tasks);
    return kids;
  }
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream in(readAt(dir, ("task/" + std::string(e->d_name) + "/children").c_str()));
    for (int64_t child; in >> child;) kids.push_back(child);
  }
  ::closedir(d);
  return kids;
}

// The pid namespace of the job started as started: that of the first
// process at or below it whose namespace is not ours (the job's init).
// Empty when the job has none of its own.
std::string jobNamespace(int64_t started) {
  char self[128];
  const ssize_t n = ::readlink("/proc/self/ns/pid", self, sizeof self);
  if (n <= 0) return {};
  const std::string ours(self, static_cast<size_t>(n));
  // The sandbox puts a few processes above the init; a bound keeps a
  // runaway tree from being walked.
  std::vector<int64_t> level{started};
  for (int depth = 0; depth < 8 && !level.empty(); ++depth) {
    std::vector<int64_t> next;
    for (int64_t pid : level) {
      Fd dir;
      dir.fd = openProc(pid);
      if (dir.fd < 0) continue;
      if (std::string ns = namespaceAt(dir.fd); !ns.empty() && ns != ours) return ns;
      for (int64_t kid : childrenAt(dir.fd)) next.push_back(kid);
    }
    level = std::move(next);
  }
  return {};
}

// Our id of the writer's child that its namespace calls reported; the
// reported id itself when the writer shares our namespace. A writer below
// ours is trusted only inside the job's own namespace: its id may have
// gone to another job's process by the time it is read.
int64_t hostPidOf(int64_t writer, int64_t reported, int64_t started) {
  if (writer <= 0) return reported;
  Fd dir;
  dir.fd = openProc(writer);
  if (dir.fd < 0) return 0;
  const std::vector<int64_t> own = namespacePids(dir.fd);
  if (own.size() <= 1) return reported;
  // The child first: a short-lived content process may be gone soon.
  const size_t level = own.size() - 1;
  int64_t found = 0;
  for (int64_t child : childrenAt(dir.fd)) {
    Fd kid;
    kid.fd = openProc(child);
    if (kid.fd < 0) continue;
    const std::vector<int64_t> ids = namespacePids(kid.fd);
    if (ids.size() > level && ids[level] == reported) {
      found = child;
      break;
    }
  }
  // Children read from a writer that has ended meanwhile name nothing.
  if (found == 0 || namespaceAt(dir.fd).empty()) return 0;
  if (started > 0) {
    const std::string ns = jobNamespace(started);
    if (ns.empty() || namespaceAt(dir.fd) != ns) return 0;
  }
  return found;
}

// The 8-byte id and, from the credentials the kernel attaches, the writer.
Result<int64_t> readContentPid(int fd, int64_t started) {
  unsigned char be[8];
  size_t have = 0;
  int64_t writer = 0;
  while (have < sizeof be) {
    struct iovec iov = {be + have, sizeof be - have};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(util::NewPathError("read", "session key channel", errno));
    if (n == 0) return Unexpected(errors::New("the session helper reported no process id"));
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || writer != 0) continue;
      struct ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      writer = cred.pid;
    }
    have += static_cast<size_t>(n);
  }
  uint64_t v = 0;
  for (unsigned char b : be) v = (v << 8) | b;
  return hostPidOf(writer, static_cast<int64_t>(v), started);
}

}  // namespace

Result<session::KeyChannel> NewPidChannel(std::string_view key, const std::string& jobDir) {
  auto ch = session::NewKeyChannel(key);
  if (!ch) return Unexpected(Errorf("unable to create pipe: %s", ch.error()));
  auto closeBoth = [&] {
    ::close(ch->serverEnd);
    ::close(ch->helperEnd);
  };
  // The writer of the content id is named by the kernel, in our namespace.
  const int on = 1;
  if (::setsockopt(ch->serverEnd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    const int e = errno;
    closeBoth();
    return Unexpected(Errorf("unable to create pipe: %s", util::NewPathError("setsockopt", "unix", e)));
  }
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

Result<int64_t> AwaitContentPid(int serverEnd, Duration limit, int64_t started) {
  auto pidc = util::MakeChannel<int64_t>(1);
  auto errc = util::MakeChannel<Error>(1);
  // The reader gets its own descriptor: the caller closes serverEnd when
  // this returns, while a reader that timed out may still be blocked on it.
  const int fd = ::fcntl(serverEnd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return Unexpected(Errorf("Unable to obtain session child process identifier: %s",
                             util::NewPathError("dup", "pipe", errno)));
  }
  std::thread([fd, pidc, errc, started] {
    auto pid = readContentPid(fd, started);
    ::close(fd);
    if (pid) {
      pidc->Send(*pid);
    } else {
      errc->Send(pid.error());
    }
  }).detach();
  std::optional<int64_t> pid;
  std::optional<Error> err;
  const util::SelectResult r = util::Select({util::RecvCase(pidc, &pid), util::RecvCase(errc, &err)}, limit);
  if (r.status == util::RecvStatus::kValue && r.index == 0) return *pid;
  if (r.status == util::RecvStatus::kValue && r.index == 1) {
    return Unexpected(Errorf("Unable to obtain session child process identifier: %s", *err));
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
