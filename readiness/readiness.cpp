#include "readiness/readiness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <span>

#include "util/crypt/ca.h"
#include "util/dial.h"
#include "util/fd_closer.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/io.h"
#include "util/net_error.h"
#include "util/url.h"

namespace halyard::readiness {
namespace {

using util::netOpError;
namespace crypt = util::crypt;


using SteadyTime = std::chrono::steady_clock::time_point;

const Error& ErrUnexpectedEOF() {
  static const Error err = errors::New("unexpected EOF");
  return err;
}

Error NetError(std::string op, std::string addr, std::string call, int err) {
  return errors::Make<netOpError>(std::move(op), std::move(addr), std::move(call), err, false);
}
Error NetTimeout(std::string op, std::string addr) {
  return errors::Make<netOpError>(std::move(op), std::move(addr), "", 0, true);
}

struct ParsedURL {
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // the Host header
  std::string request_target;
  bool tls = false;
};

Result<ParsedURL> ParseHTTPURL(std::string_view url, bool tls) {
  HY_TRY_ASSIGN(util::URL u, util::ParseURL(url));
  const bool https = tls && u.Scheme == "https";
  if (u.Scheme != "http" && !https) return Unexpected(Errorf("unsupported protocol scheme %q", u.Scheme));
  if (u.Host.empty() || u.Hostname().empty()) return Unexpected(errors::New("http: no Host in request URL"));
  ParsedURL p;
  p.host = u.Hostname();
  p.port = u.Port().empty() ? (https ? "443" : "80") : u.Port();
  p.authority = u.Host;
  p.request_target = u.RequestURI();
  p.tls = https;
  return p;
}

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
    if (n < 0) return Unexpected(Errorf("poll: %s", util::ErrnoText(errno)));
    return n > 0;
  }
}

// A connected socket in non-blocking mode: every later step polls with what
// is left of the attempt's time.
Result<int> Dial(const ParsedURL& u, SteadyTime end) {
  HY_TRY_ASSIGN(int fd, util::DialTCP(u.host, u.port, end));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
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

// Reads one response head through read (which returns 0 at the end of
// input); interim 1xx responses other than 101 are skipped.
template <class ReadFn>
Status ReadResponseHead(ReadFn read) {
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
    HY_TRY_ASSIGN(size_t n, read(std::span<char>(chunk)));
    if (n == 0) return Unexpected(buf.empty() ? io::ErrEOF : ErrUnexpectedEOF());
    buf.append(chunk, n);
  }
}

Result<size_t> ReadSome(int fd, std::span<char> chunk, const std::string& addr, SteadyTime end) {
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Unexpected(NetError("read", addr, "", errno));
    HY_TRY_ASSIGN(bool ready, PollUntil(fd, POLLIN, end));
    if (!ready) return Unexpected(NetTimeout("read", addr));
  }
}

std::chrono::milliseconds Left(SteadyTime end) {
  // At least 1 ms: a zero socket time-out would mean no limit at all.
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
}

// One attempt over TLS; dial and handshake are each limited to timeout, the
// request and response to what is left of it.
Status GetOnceTLS(const ParsedURL& u, const std::string& request, Duration timeout,
                  const std::shared_ptr<const crypt::TLSClientConfig>& config) {
  const SteadyTime end = std::chrono::steady_clock::now() + timeout.chrono();
  unsigned long port = 0;
  auto [ptr, ec] = std::from_chars(u.port.data(), u.port.data() + u.port.size(), port);
  if (ec != std::errc() || ptr != u.port.data() + u.port.size() || port > 65535) {
    return Unexpected(Errorf("dial tcp: address %s: invalid port", u.port));
  }
  auto per_step = std::chrono::ceil<std::chrono::milliseconds>(timeout.chrono());
  crypt::SessionTransport transport(config, crypt::TransportSettings{per_step, per_step});
  HY_TRY_ASSIGN(auto conn, transport.Connect(u.host, static_cast<std::uint16_t>(port)));
  conn->SetIOTimeout(Left(end));
  if (auto w = conn->Write(request); !w) return Unexpected(*w.err);
  return ReadResponseHead([&](std::span<char> chunk) -> Result<size_t> {
    conn->SetIOTimeout(Left(end));
    io::IOResult r = conn->Read(chunk);
    if (r.n > 0) return r.n;
    if (r.err && errors::Is(*r.err, io::ErrEOF)) return 0;
    if (r.err) return Unexpected(*r.err);
    return 0;
  });
}

Status GetOnce(const ParsedURL& u, std::string_view url, Duration timeout,
               const std::shared_ptr<const crypt::TLSClientConfig>& tls) {
  auto wrap = [&](const Error& e) { return Unexpected(Errorf("Get %q: %w", url, e)); };
  std::string request = "GET " + u.request_target + " HTTP/1.1\r\nHost: " + u.authority +
                        "\r\nConnection: close\r\n\r\n";
  if (u.tls) {
    if (auto st = GetOnceTLS(u, request, timeout, tls); !st) return wrap(st.error());
    return Ok();
  }
  const SteadyTime end = std::chrono::steady_clock::now() + timeout.chrono();
  const std::string addr = util::JoinHostPort(u.host, u.port);
  auto fd = Dial(u, end);
  if (!fd) return wrap(fd.error());
  util::FdCloser guard(*fd);
  if (auto st = WriteAll(guard.get(), request, addr, end); !st) return wrap(st.error());
  auto read = [&](std::span<char> chunk) { return ReadSome(guard.get(), chunk, addr, end); };
  if (auto st = ReadResponseHead(read); !st) return wrap(st.error());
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
  return AttemptToHTTP(nullptr, target_url, interval, timeout, deadline, cancel);
}

Status AttemptToHTTP(const std::shared_ptr<const crypt::CA>& ca, std::string_view target_url, Duration interval,
                     Duration timeout, std::chrono::system_clock::time_point deadline, const Context& cancel) {
  if (cancel.Done()) return Unexpected(errors::Make<ConnectionCanceledError>());
  // Only an authority with a TLS transport can reach https addresses.
  std::shared_ptr<const crypt::TLSClientConfig> tls = ca && ca->Transport() ? ca->TLSConfig() : nullptr;
  auto parsed = ParseHTTPURL(target_url, tls != nullptr);
  if (!parsed) return Unexpected(Errorf("Get %q: %w", target_url, parsed.error()));
  for (;;) {
    Status st = GetOnce(*parsed, target_url, timeout, tls);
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

}  // namespace halyard::readiness
