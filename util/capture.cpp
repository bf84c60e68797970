/*
 * Runs a child with its input and both output streams connected to this process, and moves all
 * three in a single poll loop, so neither side stalls on a full buffer while the other waits. The
 * loop ends when both outputs reach end of file or the deadline passes; the child is then reaped,
 * after a kill in the second case.
 */
#include "util/capture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "util/spawn.h"

namespace halyard::util {

const Error ErrTimeLimit = errors::New("time limit reached");

namespace {

// Owns one descriptor, with -1 for none, so every early return closes what was opened so far.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Status NewChildInput(int (&fds)[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Unexpected(errors::New(std::string("socketpair: ") + std::strerror(errno)));
  }
  return Ok();
}

ssize_t WriteChildInput(int fd, std::string_view data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

Status RunCaptured(const Command& cmd, const std::optional<std::string>& stdin_text, const CaptureBuffers& bufs,
                   Duration time_limit) {
  Fd inR, inW, outR, outW, errR, errW;
  int p[2];
  if (stdin_text) {
    HY_TRY(NewChildInput(p));
    inW.fd = p[0];
    inR.fd = p[1];
  }
  if (::pipe2(p, O_CLOEXEC) != 0) return Unexpected(errors::New(std::string("pipe: ") + std::strerror(errno)));
  outR.fd = p[0];
  outW.fd = p[1];
  if (::pipe2(p, O_CLOEXEC) != 0) return Unexpected(errors::New(std::string("pipe: ") + std::strerror(errno)));
  errR.fd = p[0];
  errW.fd = p[1];

  SpawnFiles files{inR.fd, outW.fd, errW.fd, {}};
  auto pid = Spawn(cmd, files);
  // The parent must drop its copies of the child's ends: while it held a write end open, the reads
  // below would never see end of file.
  inR.reset();
  outW.reset();
  errW.reset();
  if (!pid) return Unexpected(pid.error());

  size_t written = 0;
  // With nothing to send, closing at once gives the child end of file on its input.
  if (inW.fd >= 0 && stdin_text->empty()) inW.reset();

  using Clock = std::chrono::steady_clock;
  const bool limited = time_limit.ns > 0;
  const auto deadline = Clock::now() + time_limit.chrono();
  bool timedOut = false;
  char buf[16384];
  while (outR.fd >= 0 || errR.fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outR.fd >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outR.fd, POLLIN, 0};
    }
    if (errR.fd >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {errR.fd, POLLIN, 0};
    }
    if (inW.fd >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {inW.fd, POLLOUT, 0};
    }
    int timeout = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timedOut = true;
        break;
      }
      // The count was truncated to whole milliseconds, so one is added to avoid waking early: 2.7
      // ms left becomes 2, then a wait of 3. The cap keeps the value within int; a wait cut short
      // by it just goes round the loop again.
      timeout = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    int r = ::poll(fds, n, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = WriteChildInput(inW.fd, std::string_view(*stdin_text).substr(written));
      if (w > 0) written += static_cast<size_t>(w);
      // A full buffer or a signal keeps the input open for a later round. Any other error, such as
      // EPIPE from a child that has exited, drops the rest without failing the run.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_text->size()) inW.reset();
    }
    auto readInto = [&](int idx, Fd& fd, SyncBuffer* own) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      // End of file or a real error closes the stream, which takes it out of the next poll.
      if (got <= 0) {
        fd.reset();
        return;
      }
      std::string_view piece(buf, static_cast<size_t>(got));
      if (own) own->Append(piece);
      if (bufs.combined) bufs.combined->Append(piece);
    };
    readInto(outIdx, outR, bufs.stdout_buf);
    readInto(errIdx, errR, bufs.stderr_buf);
  }
  inW.reset();
  if (timedOut) {
    // A negative pid makes kill signal the whole process group, which has the child's pid as its
    // id only when the child leads it.
    const bool leadsGroup = cmd.sys_proc_attr && cmd.sys_proc_attr->new_process_group;
    ::kill(leadsGroup ? -*pid : *pid, SIGKILL);
    (void)Wait(*pid);
    return Unexpected(ErrTimeLimit);
  }
  return Wait(*pid);
}

}  // namespace halyard::util
