#include "libexec/cellwarden/network.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "libexec/cellwarden/common.h"

namespace cellwarden {

// host:port as given to -N ("[::1]:80", ":80" for every address), bound in
// the host's network: not listening, so that a connection is refused until
// the job is ready to take it.
int bindListener(const std::string& spec) {
  const size_t colon = spec.rfind(':');
  if (colon == std::string::npos || colon + 1 == spec.size())
    die(kExitOwn, "invalid listener \"%s\": want host:port", spec.c_str());
  std::string host = spec.substr(0, colon);
  const std::string port = spec.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  struct addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0)
    die(kExitOwn, "invalid listener \"%s\": %s", spec.c_str(), ::gai_strerror(rc));
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) dieErrno("cannot make a listener");
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  const int bound = ::bind(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (bound != 0) die(kExitOwn, "cannot bind %s: %s", spec.c_str(), std::strerror(errno));
  return fd;
}
// In the namespace's init: the listeners on 4, 5, ... in order, every other
// descriptor from 4 on closed but the link, whose new number is returned.
int placeListeners(const std::vector<int>& listeners, int link) {
  const int first = 4, past = first + static_cast<int>(listeners.size());
  // Lifted above the targets first, so that none is overwritten by another.
  const int newLink = ::fcntl(link, F_DUPFD_CLOEXEC, past);
  if (newLink < 0) dieErrno("cannot move the init's link");
  std::vector<int> lifted;
  for (int fd : listeners) {
    lifted.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, past));
    if (lifted.back() < 0) dieErrno("cannot move a listener");
  }
  for (size_t i = 0; i < lifted.size(); ++i) {
    if (::dup2(lifted[i], first + static_cast<int>(i)) < 0) dieErrno("cannot hand a listener down");
  }
  closeFrom(static_cast<unsigned>(past), newLink);
  return newLink;
}
// A new network namespace has its loopback down.
void loopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) dieErrno("cannot configure the loopback");
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) dieErrno("cannot read the loopback's flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) dieErrno("cannot bring the loopback up");
  ::close(s);
}
// Waits up to two seconds for the network helper's default route, so that
// the program's first connection goes out; without one the job keeps its
// loopback alone.
void awaitRoute() {
  for (int i = 0; i < 2000; ++i) {
    const int fd = ::open("/proc/self/net/route", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    const bool read = readAll(fd, text);
    ::close(fd);
    // Destination 00000000 on any interface.
    if (read && text.find("\t00000000\t") != std::string::npos) return;
    const struct timespec ms = {0, 1'000'000};
    ::nanosleep(&ms, nullptr);
  }
  const char line[] = "cellwarden: the job's network has no route outside: only its loopback works\n";
  (void)!::write(2, line, sizeof line - 1);
}
const char* networkHelperPath() {
  for (const char* p : {"/usr/bin/pasta", "/usr/sbin/pasta", "/bin/pasta"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}
// Runs pasta for the network open on ns, until SIGTERM or pasta's end.
[[noreturn]] void runNetworkHelper(const char* pasta, int ns, int ready) {
  const pid_t pid = ::fork();
  if (pid < 0) ::_exit(kExitOwn);
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // It refuses to start with SIGPIPE already ignored, as a caller of ours
    // may have left it.
    ::signal(SIGPIPE, SIG_DFL);
    // dup2 onto itself would keep its close-on-exec flag.
    if (ns == 3 ? ::fcntl(ns, F_SETFD, 0) != 0 : ::dup2(ns, 3) < 0) ::_exit(kExitOwn);
    if (ready == 4 ? ::fcntl(ready, F_SETFD, 0) != 0 : ::dup2(ready, 4) < 0) ::_exit(kExitOwn);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0), ::dup2(null, 1);
    closeFrom(5, -1);
    // Its id goes to the pid file once its forwarded ports listen in the
    // namespace, after the route the init waits for: the pipe tells when.
    const char* argv[] = {pasta, "--foreground", "--quiet", "--runas", "0:0", "--config-net",
                          "--tcp-ports", "none", "--udp-ports", "none", "--tcp-ns", "auto", "--udp-ns", "auto",
                          "--pid", "/proc/self/fd/4", "--netns", "/proc/self/fd/3", nullptr};
    char* envp[] = {nullptr};
    ::execve(pasta, const_cast<char**>(argv), envp);
    ::_exit(kExitNotExecutable);
  }
  ::close(ns);
  ::close(ready);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGCHLD);
  for (;;) {
    const int sig = ::sigwaitinfo(&wanted, nullptr);
    if (sig == SIGCHLD && ::waitpid(pid, nullptr, WNOHANG) != pid) continue;
    if (sig == SIGTERM) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (sig == SIGTERM || sig == SIGCHLD) ::_exit(0);
  }
}
// Starts pasta, as root outside the namespace, for the network of init:
// outbound TCP, UDP and ICMP through the host's sockets, the host's loopback
// ports bound now forwarded from the namespace's loopback, and nothing
// forwarded in. It stays root without capabilities (its own choice, nobody,
// could be the run-as account). It re-executes itself, which clears a
// parent-death signal, so a guard process of ours holds it and ends it when
// we end, however we end. The guard's id; -1 when pasta cannot start.
pid_t startNetworkHelper(pid_t init) {
  const char* pasta = networkHelperPath();
  if (pasta == nullptr) {
    const char line[] = "cellwarden: pasta is not installed: the job's network has only its loopback\n";
    (void)!::write(2, line, sizeof line - 1);
    return -1;
  }
  const std::string nsPath = "/proc/" + std::to_string(init) + "/ns/net";
  // Opened here with our privileges: pasta drops them before it opens a path.
  const int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) dieErrno("cannot open the job's network");
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) dieErrno("cannot start pasta");
  const pid_t self = ::getpid();
  const pid_t guard = ::fork();
  if (guard < 0) dieErrno("cannot start pasta");
  if (guard == 0) {
    // The stop signals stay blocked, as they are here: SIGTERM is waited for.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != self) ::_exit(0);
    ::close(ready[0]);
    runNetworkHelper(pasta, ns, ready[1]);
  }
  ::close(ns);
  ::close(ready[1]);
  // Until pasta writes its id, or ends; a job started before its ports are
  // forwarded would find the server's own refused.
  struct pollfd pfd = {ready[0], POLLIN, 0};
  for (int waited = 0; waited < 10000 && ::poll(&pfd, 1, 100) == 0; waited += 100) {
  }
  ::close(ready[0]);
  return guard;
}

}  // namespace cellwarden
