/*
 * Sends signals to single processes, tests ancestry by walking parent ids through /proc, and
 * passes a child's reported pid to a waiting channel. A caller can test descent before signalling.
 */
#include "job/signal.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "job/session/key_channel.h"
#include "util/file_info.h"
#include "util/fmt.h"

namespace halyard::job {

namespace {

// The parent pid from /proc/PID/stat; the command name in parentheses may
// itself hold spaces and parentheses, so the fields are read after the last ')'.
int64_t parentOf(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  // ") S PPID ..."
  size_t i = close + 2;
  while (i < stat.size() && stat[i] != ' ') ++i;
  // For "42 (a) b) S 7 ...", i stops at the space after S and stoll reads 7. Text that is cut
  // short or not numeric throws and becomes -1.
  try {
    return std::stoll(stat.substr(i + 1));
  } catch (...) {
    return -1;
  }
}

}  // namespace

Status SignalPid(int64_t pid, int sig) {
  // kill treats zero and negative ids as process groups or everyone, so they must not reach it.
  if (pid <= 0) return std::unexpected(Errorf("os: process %d is not a process", pid));
  if (::kill(static_cast<pid_t>(pid), sig) == 0) return Ok();
  if (errno == ESRCH) return std::unexpected(errors::New("os: process already finished"));
  return std::unexpected(Errorf("os: signal %d to process %d: %s", sig, pid, util::ErrnoText(errno)));
}

bool descendsFrom(int64_t pid, int64_t ancestor) {
  // A non-positive ancestor could match parentOf's -1. A process does not count as its own
  // descendant, and 64 steps bound the walk.
  if (pid <= 1 || ancestor <= 0) return false;
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    const int64_t parent = parentOf(pid);
    if (parent == ancestor) return true;
    pid = parent;
  }
  return false;
}

void CommunicatePID(int source, util::Channel<int64_t>& pidc, util::Channel<Error>& errc) {
  auto pid = session::ReadChildPid(source);
  if (pid) {
    pidc.Send(*pid);
  } else {
    errc.Send(pid.error());
  }
}

}  // namespace halyard::job
