#include "util/readiness.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "util/file_info.h"
#include "util/fmt.h"
#include "util/io.h"

namespace halyard::util {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

const Error& ErrUnexpectedEOF() {
  static const Error err = errors::New("unexpected EOF");
  return err;
}

// A failed network operation: "dial tcp 127.0.0.1:80: connect: connection
// refused", or "read tcp 127.0.0.1:80: i/o timeout".
class netOpError final : public ErrorDetail {
 public:
  netOpError(std::string op, std::string addr, std::string call, int err, bool timeout)
      : op_(std::move(op)), addr_(std::move(addr)), call_(std::move(call)), errno_(err), timeout_(timeout) {}
  std::string Message() const override {
    std::string m = op_ + " tcp " + addr_ + ": ";
    if (timeout_) return m + "i/o timeout";
    if (!call_.empty()) m += call_ + ": ";
    return m + ErrnoText(errno_);
  }
  int Errno() const { return errno_; }
  bool Timeout() const { return timeout_; }

 private:
  std::string op_, addr_, call_;
  int errno_;
  bool timeout_;
};

Error NetError(std::string op, std::string addr, std::string call, int err) {
  return errors::Make<netOpError>(std::move(op), std::move(addr), std::move(call), err, false);
}
Error NetTimeout(std::string op, std::string addr) {
  return errors::Make<netOpError>(std::move(op), std::move(addr), "", 0, true);
}

struct ParsedURL {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // host[:port] as written, for the Host header
  std::string request_target;
};

Result<ParsedURL> ParseHTTPURL(std::string_view url) {
  auto fail = [&](std::string_view why) { return Unexpected(Errorf("parse %q: %s", url, why)); };
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) {
    return Unexpected(Errorf("unsupported protocol scheme %q", ""));
  }
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) {
    return fail("missing protocol scheme");
  }
  if (scheme != "http") return Unexpected(Errorf("unsupported protocol scheme %q", scheme));
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }

  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return Unexpected(Errorf("http: no Host in request URL"));

  ParsedURL u;
  u.authority = std::string(authority);
  std::string_view hostpart = authority;
  std::string_view port;
  if (hostpart.front() == '[') {
    size_t close = hostpart.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(hostpart.substr(1, close - 1));
    std::string_view after = hostpart.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(Sprintf("invalid port %q after host", after));
      port = after.substr(1);
    }
  } else {
    size_t c = hostpart.rfind(':');
    if (c != std::string_view::npos) {
      port = hostpart.substr(c + 1);
      hostpart = hostpart.substr(0, c);
    }
    u.host = std::string(hostpart);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return fail(Sprintf("invalid port %q after host", Sprintf(":%s", port)));
  }
  u.port = port.empty() ? "80" : std::string(port);
  if (u.host.empty()) return Unexpected(Errorf("http: no Host in request URL"));

  std::string_view target = tail.substr(0, tail.find('#'));
  if (target.empty() || target.front() != '/') {
    u.request_target = "/" + std::string(target);
  } else {
    u.request_target = std::string(target);
  }
  return u;
}

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left until end, at least 0, for poll(2).
int RemainingMs(SteadyTime end) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for events on fd until end; false on time-out.
Result<bool> PollUntil(int fd, short events, SteadyTime end) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, RemainingMs(end));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Errorf("poll: %s", ErrnoText(errno)));
    return n > 0;
  }
}

Result<int> Dial(const ParsedURL& u, const std::string& addr, SteadyTime end) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return Unexpected(Errorf("dial tcp: lookup %s: %s", u.host, why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);

  Error last = NetError("dial", addr, "connect", ECONNREFUSED);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = NetError("dial", addr, "socket", errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS && errno != EINTR) {
      last = NetError("dial", addr, "connect", errno);
      ::close(fd);
      continue;
    }
    auto ready = PollUntil(fd, POLLOUT, end);
    if (!ready || !*ready) {
      ::close(fd);
      if (!ready) return Unexpected(ready.error());
      return Unexpected(NetTimeout("dial", addr));
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr == 0) return fd;
    last = NetError("dial", addr, "connect", soerr);
    ::close(fd);
  }
  return Unexpected(last);
}

Status WriteAll(int fd, std::string_view data, const std::string& addr, SteadyTime end) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Unexpected(NetError("write", addr, "", errno));
    HY_TRY_ASSIGN(bool ready, PollUntil(fd, POLLOUT, end));
    if (!ready) return Unexpected(NetTimeout("write", addr));
  }
  return Ok();
}

// Reads one response head; interim 1xx responses other than 101 are skipped.
Status ReadResponseHead(int fd, const std::string& addr, SteadyTime end) {
  constexpr size_t kMaxHead = 1 << 20;
  std::string buf;
  for (;;) {
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string_view line = std::string_view(buf).substr(0, buf.find("\r\n"));
      // "HTTP/1.1 200 OK": the version, a blank, three digits.
      bool ok = line.size() >= 12 && line.starts_with("HTTP/") && line[8] == ' ' &&
                std::isdigit(static_cast<unsigned char>(line[9])) &&
                std::isdigit(static_cast<unsigned char>(line[10])) &&
                std::isdigit(static_cast<unsigned char>(line[11])) && (line.size() == 12 || line[12] == ' ');
      if (!ok) return Unexpected(Errorf("malformed HTTP response %q", line));
      if (line[9] == '1' && line.substr(9, 3) != "101") {
        buf.erase(0, head_end + 4);
        continue;
      }
      return Ok();
    }
    if (buf.size() > kMaxHead) return Unexpected(Errorf("server response headers exceeded %d bytes", kMaxHead));
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Unexpected(buf.empty() ? io::ErrEOF : ErrUnexpectedEOF());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Unexpected(NetError("read", addr, "", errno));
    HY_TRY_ASSIGN(bool ready, PollUntil(fd, POLLIN, end));
    if (!ready) return Unexpected(NetTimeout("read", addr));
  }
}

Status GetOnce(const ParsedURL& u, std::string_view url, Duration timeout) {
  const SteadyTime end = std::chrono::steady_clock::now() + timeout.chrono();
  const std::string addr = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port
                                                                  : u.host + ":" + u.port;
  auto wrap = [&](const Error& e) { return Unexpected(Errorf("Get %q: %w", url, e)); };
  auto fd = Dial(u, addr, end);
  if (!fd) return wrap(fd.error());
  FdGuard guard(*fd);
  std::string request = "GET " + u.request_target + " HTTP/1.1\r\nHost: " + u.authority +
                        "\r\nConnection: close\r\n\r\n";
  if (auto st = WriteAll(guard.get(), request, addr, end); !st) return wrap(st.error());
  if (auto st = ReadResponseHead(guard.get(), addr, end); !st) return wrap(st.error());
  return Ok();
}

}  // namespace

bool retryableHTTPError(const Error& err) {
  if (errors::Is(err, io::ErrEOF) || errors::Is(err, ErrUnexpectedEOF())) return true;
  if (const auto* op = errors::As<netOpError>(err)) {
    return op->Timeout() || op->Errno() == ECONNREFUSED || op->Errno() == ECONNRESET;
  }
  return false;
}

Status AttemptToHTTP(std::string_view target_url, Duration interval, Duration timeout,
                     std::chrono::system_clock::time_point deadline, const Context& cancel) {
  if (cancel.Done()) return Unexpected(errors::Make<ConnectionCanceledError>());
  auto parsed = ParseHTTPURL(target_url);
  if (!parsed) return Unexpected(Errorf("Get %q: %w", target_url, parsed.error()));
  for (;;) {
    Status st = GetOnce(*parsed, target_url, timeout);
    if (st) return Ok();
    if (!retryableHTTPError(st.error())) return st;

    auto now = std::chrono::system_clock::now();
    auto pause = interval.chrono();
    bool deadline_first = deadline - now <= pause;
    auto wait = deadline_first ? std::max(deadline - now, std::chrono::system_clock::duration::zero()) : pause;
    if (cancel.Wait(Duration(wait))) return Unexpected(errors::Make<ConnectionCanceledError>());
    if (deadline_first) return Unexpected(errors::Make<ConnectionTimeoutError>());
  }
}

}  // namespace halyard::util
