#include "util/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "util/file_info.h"
#include "util/fmt.h"
#include "util/io_adaptors.h"
#include "util/random.h"

namespace halyard::util {
namespace {

// Listens on host port 0 and returns the port the system assigned.
Result<HostPort> ListenOnce(const std::string& host) {
  const std::string addr = host + ":0";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return Unexpected(Errorf("listen tcp %s: invalid address", addr));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Errorf("listen tcp %s: socket: %s", addr, ErrnoText(errno)));
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    return Unexpected(Errorf("listen tcp %s: %s: %s", addr, op, ErrnoText(err)));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  if (::listen(fd, 1) != 0) return fail("listen");
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail("getsockname");
  if (::close(fd) != 0) {
    Warn(Sprintf("Warning: failed to close listener: %s",
                 Sprintf("close tcp %s:%d: %s", host, ntohs(sa.sin_port), ErrnoText(errno))));
  }
  return HostPort{host, ntohs(sa.sin_port)};
}

// The lowest of the ports the kernel hands out itself: to a bind to port 0
// and as the local port of every outgoing connection.
int ephemeralLow() {
  int low = 32768, high = 0;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

// Whether no socket on any address holds port: listeners of any address,
// and connections whose local port it is, all keep a bind to every
// address (as content servers do) from succeeding.
bool freeOnEveryAddress(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// A port of 127.0.0.1 from below the kernel's own range, free on every
// address. A port the kernel chose, once closed, may become the local port
// of any outgoing connection before the process it was chosen for binds
// it; one from outside that range is never given out that way.
Result<HostPort> listenBelowEphemeral() {
  constexpr int kTries = 32;
  const auto [bottom, low] = BelowEphemeralPorts();
  if (low > bottom) {
    for (int i = 0; i < kTries; ++i) {
      const int port = static_cast<int>(RandInt(bottom, low));
      if (freeOnEveryAddress(port)) return HostPort{"127.0.0.1", port};
    }
  }
  return ListenOnce("127.0.0.1");
}

class defaultPortFinder final : public LocalPortFinder {
 public:
  Result<HostPort> FindListenPort() override { return listenBelowEphemeral(); }
};

class loopbackPortFinder final : public LocalPortFinder {
 public:
  Result<HostPort> FindListenPort() override {
    return ListenOnce(Sprintf("127.%d.%d.%d", RandInt(0, 255), RandInt(0, 255), RandInt(0, 254)));
  }
};

class portAuthority final : public PortAuthority {
 public:
  portAuthority(std::shared_ptr<LocalPortFinder> finder, int attempts, Duration expiration, SteadyClock now)
      : finder_(std::move(finder)), attempts_(attempts), expiration_(expiration), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  }

  Result<HostPort> FindListenPort() override {
    int attempts;
    {
      std::lock_guard lock(mutex_);
      attempts = attempts_;
    }
    int i = 0;
    do {
      // The finder runs outside the lock; take() settles races between searches.
      HY_TRY_ASSIGN(HostPort pair, finder_->FindListenPort());
      if (take(pair)) return pair;
      ++i;
    } while (i < attempts);
    return Unexpected(Errorf("cannot obtain an available port after %d attempts", attempts));
  }

  void Release(std::string_view host, int port) override {
    std::lock_guard lock(mutex_);
    ports_.erase(HostPort{std::string(host), port});
  }

  void SetAttempts(int n) override {
    std::lock_guard lock(mutex_);
    attempts_ = n;
  }

  void SetExpiration(Duration d) override {
    std::lock_guard lock(mutex_);
    expiration_ = d;
  }

 private:
  bool take(const HostPort& pair) {
    std::lock_guard lock(mutex_);
    if (expiration_.ns == 0) return true;
    auto now = now_();
    auto it = ports_.find(pair);
    if (it != ports_.end() && !(now > it->second + expiration_.chrono())) return false;
    ports_[pair] = now;
    return true;
  }

  std::shared_ptr<LocalPortFinder> finder_;
  std::mutex mutex_;
  std::map<HostPort, std::chrono::steady_clock::time_point> ports_;
  int attempts_;
  Duration expiration_;
  SteadyClock now_;
};

constexpr int kDefaultAttempts = 10;
constexpr Duration kDefaultExpiration = std::chrono::minutes(5);

}  // namespace

std::shared_ptr<LocalPortFinder> NewDefaultFinder() { return std::make_shared<defaultPortFinder>(); }
std::pair<int, int> BelowEphemeralPorts() {
  const int low = ephemeralLow();
  const int bottom = std::max(1024, low - 20000);
  return low - bottom >= 1000 ? std::pair{bottom, low} : std::pair{low, low};
}

std::shared_ptr<LocalPortFinder> NewLoopbackFinder() { return std::make_shared<loopbackPortFinder>(); }

std::shared_ptr<PortAuthority> newPortAuthority(std::shared_ptr<LocalPortFinder> finder, int attempts,
                                                Duration expiration, SteadyClock now) {
  return std::make_shared<portAuthority>(std::move(finder), attempts, expiration, std::move(now));
}

PortAuthority& DefaultPortFinder() {
  static auto* authority = new std::shared_ptr<PortAuthority>(
      newPortAuthority(NewDefaultFinder(), kDefaultAttempts, kDefaultExpiration));
  return **authority;
}

PortAuthority& LoopbackPortFinder() {
  static auto* authority = new std::shared_ptr<PortAuthority>(
      newPortAuthority(NewLoopbackFinder(), kDefaultAttempts, kDefaultExpiration));
  return **authority;
}

}  // namespace halyard::util
