#include "libexec/cellwarden/network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>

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

namespace {

// The job's network is owned by a user namespace of its own, whose only
// account is this uid: no account of the host has it, so neither content
// nor another service can touch what runs there. One per job (the root
// helper's pid makes it unique among live jobs), so that one job's network
// helper cannot signal another's.
constexpr uid_t kNetworkUidBase = 0x70000000;

// The addresses the job's side of the link gets: its own, so that this
// host's addresses (the server's among them) are not its own and traffic to
// them goes out through the helper, which reaches them from the host. The
// gateway stands for the host's loopback.
struct LinkAddresses {
  const char *address, *gateway;
};
constexpr LinkAddresses kLink4[] = {{"198.18.0.2", "198.18.0.1"}, {"198.19.255.254", "198.19.255.253"}};
constexpr const char* kLink4Netmask = "30";
constexpr LinkAddresses kLink6[] = {{"fd5e:cb1a:f8d2::2", "fd5e:cb1a:f8d2::1"}, {"fd5e:cb1a:f8d3::2", "fd5e:cb1a:f8d3::1"}};

void sendFd(int sock, int fd, char tag) {
  struct msghdr msg {};
  struct iovec iov = {&tag, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (::sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// One tag byte and the descriptor sent with it (-1 when none); tag 0 when
// the other end is gone.
char receiveFd(int sock, int& fd) {
  char tag = 0;
  struct msghdr msg {};
  struct iovec iov = {&tag, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  fd = -1;
  ssize_t n;
  while ((n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n != 1) return 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  return tag;
}

}  // namespace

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

namespace {

// A request to the namespace's socket maker: a loopback port to listen on.
struct ListenRequest {
  int family;
  uint16_t port;
};

// The socket maker: the only process in the job's network of ours. It makes
// the network and its user namespace, and then, on request, listening
// sockets on the network's loopback, which the guard outside serves.
[[noreturn]] void runSocketMaker(uid_t uid, int sock) {
  // The account change made us undumpable, which hands our /proc files to
  // root; the maps are written through them, and the network helper, of
  // the same account, opens our namespaces there.
  if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(kExitOwn);
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(kExitOwn);
  writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
  writeFile("/proc/self/setgroups", "deny\n");
  writeFile("/proc/self/gid_map", "0 " + std::to_string(uid) + " 1\n");
  loopbackUp();
  sendFd(sock, -1, 'r');
  for (;;) {
    ListenRequest req;
    ssize_t n;
    while ((n = ::recv(sock, &req, sizeof req, 0)) < 0 && errno == EINTR) {
    }
    if (n != static_cast<ssize_t>(sizeof req)) ::_exit(0);
    const int fd = ::socket(req.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool ok = fd >= 0;
    const int one = 1;
    if (ok) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ok && req.family == AF_INET) {
      struct sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_port = htons(req.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else if (ok) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      struct sockaddr_in6 a {};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(req.port);
      a.sin6_addr = in6addr_loopback;
      ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ok = ok && ::listen(fd, 128) == 0;
    sendFd(sock, ok ? fd : -1, ok ? 'y' : 'n');
    if (fd >= 0) ::close(fd);
  }
}

// The TCP ports listening on this host's loopback (or on every address),
// from the kernel's socket tables: what content of the host reaches at
// 127.0.0.1 or ::1. file is /proc/net/tcp or tcp6.
std::vector<uint16_t> hostLoopbackPorts(const char* file, bool six) {
  std::vector<uint16_t> ports;
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ports;
  std::string text;
  const bool read = readAll(fd, text);
  ::close(fd);
  if (!read) return ports;
  // "  sl  local_address rem_address   st ...": the address in hex as the
  // kernel holds it, then the port; state 0A is listening.
  size_t line = text.find('\n');
  while (line != std::string::npos && line + 1 < text.size()) {
    const size_t next = text.find('\n', line + 1);
    const std::string row = text.substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
    line = next;
    char local[64], remote[64], state[8];
    if (std::sscanf(row.c_str(), " %*s %63s %63s %7s", local, remote, state) != 3 || std::strcmp(state, "0A") != 0)
      continue;
    const char* colon = std::strchr(local, ':');
    if (colon == nullptr) continue;
    const std::string addr(local, static_cast<size_t>(colon - local));
    const auto port = static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 16));
    bool reached;
    if (!six) {
      // 127.0.0.1 is 0100007F in the kernel's byte order; any 127/8 too.
      reached = addr == "00000000" || addr.ends_with("7F");
    } else {
      reached = addr == "00000000000000000000000000000000" || addr == "00000000000000000000000001000000" ||
                addr == "0000000000000000FFFF00000100007F";
    }
    if (reached) ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// One relayed connection: the job's end (accepted in its network) and the
// host's (connected from ours), each direction through a buffer.
struct Relay {
  int job = -1, host = -1;
  bool connecting = true;
  struct Half {
    char buf[32 * 1024];
    size_t len = 0, off = 0;
    bool eof = false, shut = false;
  } up, down;  // up: job to host; down: host to job
};

struct Forward {
  int family;
  uint16_t port;
  int listener;
};

// The guard's loop: ends with the network helper or the socket maker, or
// with the root process outside (the parent-death signal); meanwhile forwards the job's
// loopback ports to the host's, those opened later included.
class Forwarder {
 public:
  explicit Forwarder(int maker) : maker_(maker) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) ::_exit(kExitOwn);
    watch(maker_, EPOLLIN | EPOLLRDHUP, &maker_);
  }

  // Listens in the job's network for each host loopback port not yet
  // forwarded; a port the job holds itself is tried again later.
  void scan() {
    for (int six = 0; six < 2; ++six) {
      for (uint16_t port : hostLoopbackPorts(six ? "/proc/net/tcp6" : "/proc/net/tcp", six)) {
        const int family = six ? AF_INET6 : AF_INET;
        const bool have = std::any_of(forwards_.begin(), forwards_.end(),
                                      [&](const Forward& f) { return f.family == family && f.port == port; });
        if (have) continue;
        const ListenRequest req{family, port};
        if (::send(maker_, &req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) ::_exit(0);
        int fd = -1;
        const char tag = receiveFd(maker_, fd);
        if (tag == 0) ::_exit(0);
        if (fd < 0) continue;
        forwards_.push_back({family, port, fd});
        watch(fd, EPOLLIN, &forwards_.back());
      }
    }
  }

  [[noreturn]] void run(int signals) {
    watch(signals, EPOLLIN, &signals);
    // A busy relay must not hold a port opened later back.
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
      struct epoll_event events[64];
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      const int n = ::epoll_wait(ep_, events, 64, static_cast<int>(std::max<int64_t>(0, wait.count())));
      if (n < 0 && errno != EINTR) ::_exit(kExitOwn);
      if (std::chrono::steady_clock::now() >= next) {
        scan();
        next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      }
      for (int i = 0; i < n; ++i) {
        void* p = events[i].data.ptr;
        if (p == &maker_ || p == &signals) ::_exit(0);
        if (auto* f = forwardOf(p)) {
          accept(*f);
          continue;
        }
        pump(*static_cast<Relay*>(p), events[i].events);
      }
      reap();
    }
  }

 private:
  void watch(int fd, uint32_t events, void* ptr, int op = EPOLL_CTL_ADD) {
    struct epoll_event e {};
    e.events = events;
    e.data.ptr = ptr;
    ::epoll_ctl(ep_, op, fd, &e);
  }

  Forward* forwardOf(void* p) {
    for (Forward& f : forwards_) {
      if (&f == p) return &f;
    }
    return nullptr;
  }

  void accept(const Forward& f) {
    for (;;) {
      const int job = ::accept4(f.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (job < 0) return;
      const int host = ::socket(f.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (host < 0) {
        ::close(job);
        continue;
      }
      int rc;
      if (f.family == AF_INET) {
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(f.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(host, reinterpret_cast<sockaddr*>(&a), sizeof a);
      } else {
        struct sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(f.port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(host, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      if (rc != 0 && errno != EINPROGRESS) {
        // Refused on the host: the job's connection is refused too.
        const struct linger reset = {1, 0};
        ::setsockopt(job, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(job);
        ::close(host);
        continue;
      }
      auto* r = new Relay;
      r->job = job;
      r->host = host;
      relays_.push_back(r);
      watch(host, EPOLLOUT | EPOLLIN | EPOLLRDHUP, r);
    }
  }

  // Moves what is ready between r's two ends; a relay whose two directions
  // are done, or that failed, is closed.
  void pump(Relay& r, uint32_t events) {
    if (r.connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(r.host, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail(r);
      if (!(events & (EPOLLOUT | EPOLLIN | EPOLLHUP | EPOLLERR))) return;
      r.connecting = false;
      watch(r.job, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &r);
      watch(r.host, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &r, EPOLL_CTL_MOD);
    }
    bool moved = true;
    while (moved && !r.connecting) {
      moved = false;
      if (!move(r.job, r.host, r.up, moved) || !move(r.host, r.job, r.down, moved)) return fail(r);
    }
    if (r.up.shut && r.down.shut) done(r);
  }

  // Reads from 'from' into h while there is room, writes h to 'to'; false on
  // an error of either end.
  static bool move(int from, int to, Relay::Half& h, bool& moved) {
    if (!h.eof && h.len == 0) {
      const ssize_t n = ::read(from, h.buf, sizeof h.buf);
      if (n > 0) {
        h.len = static_cast<size_t>(n);
        h.off = 0;
        moved = true;
      } else if (n == 0) {
        h.eof = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (h.len > 0) {
      const ssize_t n = ::send(to, h.buf + h.off, h.len - h.off, MSG_NOSIGNAL);
      if (n > 0) {
        h.off += static_cast<size_t>(n);
        if (h.off == h.len) h.len = h.off = 0;
        moved = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (h.eof && h.len == 0 && !h.shut) {
      ::shutdown(to, SHUT_WR);
      h.shut = true;
    }
    return true;
  }

  void fail(Relay& r) {
    const struct linger reset = {1, 0};
    ::setsockopt(r.job, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    done(r);
  }

  void done(Relay& r) {
    ::close(r.job);
    ::close(r.host);
    r.job = r.host = -1;
  }

  // Frees the relays closed in this round, after their last event.
  void reap() {
    for (auto it = relays_.begin(); it != relays_.end();) {
      if ((*it)->job < 0) {
        delete *it;
        it = relays_.erase(it);
      } else {
        ++it;
      }
    }
  }

  int ep_ = -1, maker_;
  std::deque<Forward> forwards_;  // stable addresses: epoll holds them
  std::vector<Relay*> relays_;
};

const char* networkHelperPath() {
  for (const char* p : {"/usr/bin/pasta", "/usr/sbin/pasta", "/bin/pasta"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

// Whether the host has a default route of either family, from the
// kernel's tables: without one the helper needs an interface named.
bool hasDefaultRoute() {
  std::string text;
  if (const int fd = ::open("/proc/net/route", O_RDONLY | O_CLOEXEC); fd >= 0) {
    const bool read = readAll(fd, text);
    ::close(fd);
    // "Iface Destination Gateway Flags RefCnt Use Metric Mask ...": a
    // destination and mask of 0.
    std::istringstream rows(read ? text : "");
    for (std::string row; std::getline(rows, row);) {
      char iface[64], dest[16], mask[16];
      if (std::sscanf(row.c_str(), "%63s %15s %*s %*s %*s %*s %*s %15s", iface, dest, mask) == 3 &&
          std::strcmp(dest, "00000000") == 0 && std::strcmp(mask, "00000000") == 0)
        return true;
    }
  }
  text.clear();
  if (const int fd = ::open("/proc/net/ipv6_route", O_RDONLY | O_CLOEXEC); fd >= 0) {
    const bool read = readAll(fd, text);
    ::close(fd);
    // Destination ::/0, then a source of ::/0 and a gateway.
    for (size_t at = 0; read && at < text.size();) {
      const size_t end = text.find('\n', at);
      const std::string row = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (row.starts_with("00000000000000000000000000000000 00 ") && row.find(" lo") == std::string::npos) return true;
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return false;
}

struct HostAddresses {
  std::vector<std::string> v4, v6;
  std::string firstInterface;  // the first one up that is not the loopback and has an address
};

HostAddresses hostAddresses() {
  HostAddresses h;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return h;
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    ::inet_ntop(family, raw, text, sizeof text);
    (family == AF_INET ? h.v4 : h.v6).emplace_back(text);
    if (h.firstInterface.empty() && !(i->ifa_flags & IFF_LOOPBACK) && (i->ifa_flags & IFF_UP)) h.firstInterface = i->ifa_name;
  }
  ::freeifaddrs(list);
  return h;
}

// The first pair whose addresses the host does not have itself.
template <size_t N>
const LinkAddresses& unusedLink(const LinkAddresses (&pairs)[N], const std::vector<std::string>& host) {
  for (const LinkAddresses& p : pairs) {
    const bool taken = std::any_of(host.begin(), host.end(), [&](const std::string& a) {
      return a == p.address || a == p.gateway;
    });
    if (!taken) return p;
  }
  return pairs[N - 1];
}

// The helper's device: the host's may be root's alone, and the helper runs
// as the network's own account.
bool privateTunDevice(uid_t uid) {
  if (::mount("tmpfs", "/dev/net", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") != 0) return false;
  if (::mknod("/dev/net/tun", S_IFCHR | 0600, makedev(10, 200)) != 0) return false;
  return ::chown("/dev/net/tun", uid, uid) == 0;
}

// Starts pasta for the network of the socket maker (pid maker in our
// process namespace): outbound TCP, UDP and ICMP through the host's
// sockets, the host's UDP loopback ports bound now forwarded, nothing
// forwarded in. Its id when it has set the network up; -1 when it could
// not (the job then has its loopback alone).
pid_t startPasta(const char* pasta, pid_t maker) {
  const HostAddresses host = hostAddresses();
  const LinkAddresses& four = unusedLink(kLink4, host.v4);
  const LinkAddresses& six = unusedLink(kLink6, host.v6);
  std::vector<std::string> args = {pasta, "--foreground", "--quiet", "--config-net",
                                   "--tcp-ports", "none", "--udp-ports", "none", "--tcp-ns", "none",
                                   "--udp-ns", "auto", "--pid", "/proc/self/fd/4",
                                   "--userns", "/proc/" + std::to_string(maker) + "/ns/user",
                                   "--netns", "/proc/" + std::to_string(maker) + "/ns/net",
                                   "-a", four.address, "-n", kLink4Netmask, "-g", four.gateway,
                                   "-a", six.address, "-g", six.gateway};
  if (!hasDefaultRoute()) {
    // An air-gapped host: the helper takes its template from an interface
    // that is there, or cannot run at all.
    if (host.firstInterface.empty()) return -1;
    args.push_back("-i");
    args.push_back(host.firstInterface);
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // It refuses to start with SIGPIPE already ignored, as a caller of ours
    // may have left it.
    ::signal(SIGPIPE, SIG_DFL);
    if (ready[1] == 4 ? ::fcntl(ready[1], F_SETFD, 0) != 0 : ::dup2(ready[1], 4) < 0) ::_exit(kExitOwn);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 3);
    closeFrom(5, -1);
    char* envp[] = {nullptr};
    ::execve(pasta, argv.data(), envp);
    ::_exit(kExitNotExecutable);
  }
  ::close(ready[1]);
  // It writes its id once the network is configured; an end first means
  // it could not.
  struct pollfd pfd = {ready[0], POLLIN, 0};
  char id[32];
  ssize_t n = 0;
  for (int waited = 0; waited < 10000; waited += 100) {
    if (::poll(&pfd, 1, 100) == 0) continue;
    n = ::read(ready[0], id, sizeof id);
    break;
  }
  ::close(ready[0]);
  if (n <= 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// The guard, the first process of a process namespace of its own (so that
// its end, however it comes, ends the socket maker and pasta with it): it
// becomes the network's account, starts both, sends the root process the
// network, then forwards loopback ports until the end.
[[noreturn]] void runGuard(uid_t uid, int link) {
  // Nothing of the caller's is ours to keep open.
  closeFrom(3, link);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 0), ::dup2(null, 1), ::close(null);
  // Our own /proc shows our namespace's processes by the ids we know, and
  // our own /dev/net the helper's device.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kExitOwn);
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(kExitOwn);
  const bool tun = privateTunDevice(uid);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
    ::_exit(kExitOwn);
  // The account change cleared it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(kExitOwn);
  struct pollfd hup = {link, POLLIN | POLLRDHUP, 0};
  if (::poll(&hup, 1, 0) != 0) ::_exit(0);

  int maker[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, maker) != 0) ::_exit(kExitOwn);
  const pid_t makerPid = ::fork();
  if (makerPid < 0) ::_exit(kExitOwn);
  if (makerPid == 0) {
    ::close(maker[0]);
    ::close(link);
    runSocketMaker(uid, maker[1]);
  }
  ::close(maker[1]);
  int unused = -1;
  if (receiveFd(maker[0], unused) != 'r') ::_exit(kExitOwn);
  const std::string nsPath = "/proc/" + std::to_string(makerPid) + "/ns/net";
  const int ns = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) ::_exit(kExitOwn);

  const char* pasta = networkHelperPath();
  const char* why = nullptr;
  pid_t helper = -1;
  if (pasta == nullptr) why = "pasta is not installed";
  else if (!tun) why = "cannot make the network device";
  else if ((helper = startPasta(pasta, makerPid)) < 0) why = "pasta could not start (no usable interface?)";
  if (why != nullptr) {
    std::string line = std::string("cellwarden: ") + why +
                       ": the job's network reaches only its loopback and this host's loopback ports\n";
    (void)!::write(2, line.data(), line.size());
  }
  Forwarder forwarder(maker[0]);
  // The host's ports are forwarded before the job starts: the server's own
  // is the first the job uses.
  forwarder.scan();
  sendFd(link, ns, helper > 0 ? '1' : '0');
  ::close(ns);
  ::close(link);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const int signals = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) ::_exit(kExitOwn);
  forwarder.run(signals);
}

}  // namespace

JobNetwork startJobNetwork() {
  JobNetwork net;
  const uid_t uid = kNetworkUidBase + static_cast<uid_t>(::getpid());
  if (::getpwuid(uid) != nullptr || ::getgrgid(uid) != nullptr)
    die(kExitOwn, "uid %u, which the job's network runs as, belongs to an account", static_cast<unsigned>(uid));
  int link[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) dieErrno("cannot start the job's network");
  struct Start {
    uid_t uid;
    int ours, its;
  } start{uid, link[0], link[1]};
  auto guardMain = [](void* arg) -> int {
    Start& s = *static_cast<Start*>(arg);
    ::close(s.ours);
    // Set while we are still root: it ends us with the root process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(kExitOwn);
    runGuard(s.uid, s.its);
  };
  alignas(64) static char stack[256 * 1024];
  net.guard = ::clone(guardMain, stack + sizeof stack, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, &start);
  if (net.guard < 0) dieErrno("cannot start the job's network");
  ::close(link[1]);
  int ns = -1;
  const char tag = receiveFd(link[0], ns);
  ::close(link[0]);
  net.ns = ns;
  net.outbound = tag == '1';
  if (ns < 0) {
    // The kernel refused a namespace we need: the job keeps a network of
    // its own made here, with its loopback alone.
    const char line[] = "cellwarden: cannot make the job's network: it has only its loopback\n";
    (void)!::write(2, line, sizeof line - 1);
  }
  return net;
}

}  // namespace cellwarden
