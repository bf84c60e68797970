/*
 * Opens listening sockets over TCP or at a Unix path and hands each back as a Listener that owns
 * the descriptor. Both routes hold the descriptor in an FdCloser until the last step, where
 * Release passes it on. Failures come back as error values that start with "listen", the network
 * and the address, except a failed mkdir, which names the directory. The Unix route also prepares
 * the file system: it removes an old socket, creates the parent folders, and settles group and
 * mode between bind and listen.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "http/server.h"
#include "util/dial.h"
#include "util/fd_closer.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/net_error.h"

namespace halyard::http {
namespace {

Error listenError(std::string_view net, std::string_view address, std::string call, int err) {
  return Errorf("listen %s %s: %s: %s", std::string(net), std::string(address), call, util::ErrnoText(err));
}

// Asks the kernel for the address, because a request for port 0 gets its real number only at bind.
// Call it after bind.
std::string boundAddress(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // INET6_ADDRSTRLEN has room for either family's text with its terminator.
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  }
  return util::JoinHostPort(host, std::to_string(port));
}

// Each missing directory of dir, mode 0700 (before the umask); existing
// ones stay as they are.
Status makeParents(const std::string& dir) {
  std::string cur;
  size_t start = 0;
  // Each pass takes a longer prefix: "/a/b" gives "", "/a" and "/a/b". Parents therefore exist
  // before their children.
  while (start <= dir.size()) {
    size_t slash = dir.find('/', start);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    start = slash + 1;
    // A leading slash gives the empty prefix and a relative path may give "."; neither has to be
    // created.
    if (cur.empty() || cur == ".") continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return Unexpected(Errorf("mkdir %s: %s", cur, util::ErrnoText(errno)));
    }
  }
  return Ok();
}

}  // namespace

Listener::~Listener() {
  // Closes the descriptor only. A Unix socket's file stays on disk until the next ListenUnix on
  // that path unlinks it.
  if (fd_ >= 0) ::close(fd_);
}

// The caller must close the returned descriptor; the destructor then sees -1 and does nothing. A
// second call returns -1.
int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  std::string host;
  std::string port;
  // Brackets keep the colons of an IPv6 host apart from the port's: in "[::1]:80" close is 4, so
  // host is "::1" and port is "80".
  if (address.starts_with('[')) {
    size_t close = address.find("]:");
    if (close == std::string_view::npos) return Unexpected(Errorf("listen tcp %s: missing port in address", address));
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Unexpected(Errorf("listen tcp %s: missing port in address", address));
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
  }
  addrinfo hints{};
  // With no host, the IPv6 wildcard is tried first, since one such socket can serve both families.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 && host.empty()) {
    // No IPv6 here: every IPv4 interface instead.
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &found);
  }
  if (rc != 0) return Unexpected(Errorf("listen tcp %s: %s", address, ::gai_strerror(rc)));
  // Only the first result is used, so a name with several addresses is bound to one of them.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  util::FdCloser fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (fd.get() < 0) return Unexpected(listenError("tcp", address, "socket", errno));
  // SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT. Both options must
  // be set before bind to count.
  int one = 1;
  int zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // ":port" serves IPv4 clients too.
  if (found->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) return Unexpected(listenError("tcp", address, "bind", errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return Unexpected(listenError("tcp", address, "listen", errno));
  // Kept out of the next statement: among its arguments, Release could run before the descriptor
  // is read.
  std::string bound = boundAddress(fd.get());
  return std::make_unique<Listener>(fd.Release(), false, std::move(bound), "");
}

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path) {
  // Only a socket is replaced: a wrong setting must never delete a file.
  struct stat st{};
  // lstat judges a symbolic link itself, so a link is refused even when it points to a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Unexpected(Errorf("listen unix %s: the file there is not a socket", path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Unexpected(listenError("unix", path, "unlink", errno));
  }
  HY_TRY(makeParents(util::DirPath(path)));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path and its terminating NUL must both fit, hence >= here and size() + 1 in the copy.
  if (path.size() >= sizeof sa.sun_path) return Unexpected(Errorf("listen unix %s: path too long", path));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  util::FdCloser fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Unexpected(listenError("unix", path, "socket", errno));
  // bind creates the socket file. An error return after this leaves it there, and the next call
  // replaces it.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Unexpected(listenError("unix", path, "bind", errno));
  }
  // The folder decides who may connect, as it was made for the front proxy
  // once, with no step after each start: the socket belongs to the folder's
  // group, which a set-group-ID folder gives it anyway, and that group may
  // connect. A server that may not give it the group keeps its own.
  struct stat dir{};
  struct stat sock{};
  if (::stat(util::DirPath(path).c_str(), &dir) == 0 && ::lstat(path.c_str(), &sock) == 0 &&
      sock.st_gid != dir.st_gid) {
    (void)::fchownat(AT_FDCWD, path.c_str(), static_cast<uid_t>(-1), dir.st_gid, AT_SYMLINK_NOFOLLOW);
  }
  // Before the listen: until then no one can connect, whatever the mode.
  if (::chmod(path.c_str(), kUnixSocketMode) != 0) return Unexpected(listenError("unix", path, "chmod", errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return Unexpected(listenError("unix", path, "listen", errno));
  return std::make_unique<Listener>(fd.Release(), true, path, path);
}

}  // namespace halyard::http
