// listen-pin.so: loaded by the HTTP server of R content (share/R/
// halyard_http.R) to listen on its Host alone. Base R's serverSocket(port)
// binds every address of the port and has no host argument, so the script
// opens a placeholder serverSocket and this library puts a listener bound to
// the host under the placeholder's descriptor: R's connection, select and
// accept then serve the pinned socket. Both calls use R's .C interface
// (pointers to R vectors, errors as a text left empty on success).
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char message[512];

void fail(char** error, const char* what, const char* why) {
  std::snprintf(message, sizeof message, "%s: %s", what, why);
  *error = message;
}

// The wildcard listeners open when the pinned one was made.
constexpr int kMaxListeners = 256;
int before[kMaxListeners];
int beforeCount = 0;

bool boundToEveryAddress(int fd) {
  int listening = 0;
  socklen_t len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) return false;
  sockaddr_storage addr{};
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family == AF_INET) return reinterpret_cast<sockaddr_in*>(&addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (addr.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr;
    return std::memcmp(&a, &in6addr_any, sizeof a) == 0;
  }
  return false;
}

// The process's listening sockets bound to every address, at most max: how
// many there are, or -1 when they cannot be listed or are more.
int wildcardListeners(int* out, int max) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir) || !boundToEveryAddress(static_cast<int>(fd))) continue;
    if (n == max) {
      n = -1;
      break;
    }
    out[n++] = static_cast<int>(fd);
  }
  ::closedir(dir);
  return n;
}

}  // namespace

extern "C" {

// Opens a listener on host:port (address reuse on, as base R's own) and
// notes the wildcard listeners the process holds now. *fd is the listener.
void hyPinListen(char** host, int* port, int* fd, char** error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  char service[16];
  std::snprintf(service, sizeof service, "%d", *port);
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(*host, service, &hints, &found); rc != 0) return fail(error, "resolve", ::gai_strerror(rc));
  const int s = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    ::freeaddrinfo(found);
    return fail(error, "socket", std::strerror(errno));
  }
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const char* step = nullptr;
  if (::bind(s, found->ai_addr, found->ai_addrlen) != 0) {
    step = "bind";
  } else if (::listen(s, SOMAXCONN) != 0) {
    step = "listen";
  }
  const int err = errno;
  ::freeaddrinfo(found);
  if (step != nullptr) {
    ::close(s);
    return fail(error, step, std::strerror(err));
  }
  beforeCount = wildcardListeners(before, kMaxListeners);
  if (beforeCount < 0) {
    ::close(s);
    return fail(error, "listeners", "cannot list the open descriptors");
  }
  *fd = s;
}

// Moves the listener fd onto the one wildcard listener opened since
// hyPinListen (the script's placeholder), closing the placeholder's socket.
// Closes fd on failure.
void hyPinAdopt(int* fd, char** error) {
  int now[kMaxListeners];
  const int n = wildcardListeners(now, kMaxListeners);
  if (n < 0) {
    ::close(*fd);
    return fail(error, "listeners", "cannot list the open descriptors");
  }
  int target = -1, fresh = 0;
  for (int i = 0; i < n; i++) {
    bool old = now[i] == *fd;
    for (int j = 0; j < beforeCount && !old; j++) old = before[j] == now[i];
    if (!old) {
      target = now[i];
      fresh++;
    }
  }
  if (fresh != 1) {
    ::close(*fd);
    return fail(error, "adopt", fresh == 0 ? "no placeholder listener" : "more than one placeholder listener");
  }
  // dup2 leaves the descriptor without close-on-exec, as R's own socket.
  if (::dup2(*fd, target) < 0) {
    const int err = errno;
    ::close(*fd);
    return fail(error, "adopt", std::strerror(err));
  }
  ::close(*fd);
}

}  // extern "C"
