#include "session/port_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "session/endpoint.h"
#include "util/fmt.h"

namespace halyard::session {

const Error ErrProxyHealthCheckTimeout =
    errors::New("Proxy health check attempts were not successful before timeout was reached.");

namespace {

constexpr size_t kMaxHead = 64 * 1024;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A TCP connection to host:port (an IP literal or localhost), limit 0 for
// blocking; -1 with errno set on failure.
int dial(const std::string& address, std::chrono::milliseconds limit) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  std::string host = address.substr(0, colon);
  const int port = std::atoi(address.c_str() + colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (limit.count() > 0) {
    struct timeval tv {static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The content service's side of a relay.
class upstream final : public Stream {
 public:
  explicit upstream(int fd) : fd_(fd) {}
  ~upstream() override { ::close(fd_); }
  ssize_t Read(char* buf, size_t n) override {
    ssize_t r;
    while ((r = ::recv(fd_, buf, n, 0)) < 0 && errno == EINTR) {
    }
    return r;
  }
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  std::string Peer() const override { return ""; }
  void Abort() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// Bytes of one side read ahead of what was consumed.
struct reader {
  Stream& s;
  std::string buf;
  // More bytes into buf; false at the end or on failure.
  bool fill() {
    char chunk[16384];
    ssize_t n = s.Read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // A head ending in an empty line, without it.
  std::optional<std::string> head() {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !fill()) return std::nullopt;
    }
    std::string h = buf.substr(0, end);
    buf.erase(0, end + 4);
    return h;
  }
  // One line ending in CRLF, without it.
  std::optional<std::string> line() {
    size_t end;
    while ((end = buf.find("\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !fill()) return std::nullopt;
    }
    std::string l = buf.substr(0, end);
    buf.erase(0, end + 2);
    return l;
  }
  // Copies exactly n bytes to out.
  bool copy(uint64_t n, Stream& out) {
    while (n > 0) {
      if (buf.empty() && !fill()) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
      if (!out.Write(std::string_view(buf).substr(0, take))) return false;
      buf.erase(0, take);
      n -= take;
    }
    return true;
  }
  // Copies a chunked body as it stands, to its last chunk and trailers.
  bool copyChunked(Stream& out) {
    for (;;) {
      auto size = line();
      if (!size) return false;
      char* end = nullptr;
      const unsigned long long n = std::strtoull(size->c_str(), &end, 16);
      if (end == size->c_str() || !out.Write(*size + "\r\n")) return false;
      if (n == 0) break;
      if (!copy(n + 2, out)) return false;
    }
    for (;;) {
      auto trailer = line();
      if (!trailer || !out.Write(*trailer + "\r\n")) return false;
      if (trailer->empty()) return true;
    }
  }
  // Everything to the end of input.
  void copyAll(Stream& out) {
    if (!buf.empty() && !out.Write(buf)) return;
    buf.clear();
    char chunk[16384];
    for (;;) {
      ssize_t n = s.Read(chunk, sizeof chunk);
      if (n <= 0 || !out.Write(std::string_view(chunk, static_cast<size_t>(n)))) return;
    }
  }
};

struct message {
  std::string start;                                         // the request or status line
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (lower(k) == name) return v;
    }
    return std::nullopt;
  }
  // Whether a comma-separated header holds token.
  bool has(std::string_view name, std::string_view token) const {
    for (const auto& [k, v] : headers) {
      if (lower(k) != name) continue;
      size_t pos = 0;
      const std::string l = lower(v);
      while (pos <= l.size()) {
        size_t comma = l.find(',', pos);
        if (comma == std::string::npos) comma = l.size();
        std::string part = l.substr(pos, comma - pos);
        const size_t b = part.find_first_not_of(" \t");
        const size_t e = part.find_last_not_of(" \t");
        if (b != std::string::npos && part.substr(b, e - b + 1) == token) return true;
        pos = comma + 1;
      }
    }
    return false;
  }
};

std::optional<message> parse(const std::string& head) {
  message m;
  size_t pos = head.find("\r\n");
  m.start = head.substr(0, pos);
  if (m.start.empty()) return std::nullopt;
  while (pos != std::string::npos && pos < head.size()) {
    pos += 2;
    size_t e = head.find("\r\n", pos);
    const std::string l = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e;
    const size_t colon = l.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::string value = l.substr(colon + 1);
    const size_t b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? "" : value.substr(b);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    m.headers.emplace_back(l.substr(0, colon), value);
  }
  return m;
}

enum class framing { none, length, chunked, untilClose };

struct body {
  framing kind = framing::none;
  uint64_t length = 0;
};

// How a message's body is framed; false when its length cannot be read.
bool framingOf(const message& m, bool request, body& b) {
  if (m.has("transfer-encoding", "chunked")) {
    b.kind = framing::chunked;
    return true;
  }
  if (auto cl = m.get("content-length")) {
    char* end = nullptr;
    b.length = std::strtoull(cl->c_str(), &end, 10);
    if (cl->empty() || *end != '\0') return false;
    b.kind = b.length > 0 ? framing::length : framing::none;
    return true;
  }
  b.kind = request ? framing::none : framing::untilClose;
  return true;
}

bool copyBody(reader& from, Stream& to, const body& b) {
  switch (b.kind) {
    case framing::none: return true;
    case framing::length: return from.copy(b.length, to);
    case framing::chunked: return from.copyChunked(to);
    case framing::untilClose: from.copyAll(to); return true;
  }
  return false;
}

// Headers that belong to one hop; the relay frames bodies as they came, so
// Transfer-Encoding stays.
bool hopByHop(const std::string& name) {
  static const char* const names[] = {"connection", "keep-alive", "proxy-connection", "proxy-authenticate",
                                      "proxy-authorization", "te", "trailer", "upgrade"};
  const std::string l = lower(name);
  for (const char* n : names) {
    if (l == n) return true;
  }
  return false;
}

std::string hostOf(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  std::string host = colon == std::string::npos ? peer : peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return host;
}

int statusOf(const message& m) {
  const size_t sp = m.start.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(m.start.c_str() + sp + 1);
}

void answer(Stream& client, int status, const char* text) {
  (void)client.Write(Sprintf("HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
                             "Connection: close\r\n\r\n%s",
                             status, text, std::strlen(text), text));
}

// Both directions at once until either side ends.
void splice(reader& client, reader& content) {
  std::thread back([&] {
    content.copyAll(client.s);
    client.s.CloseWrite();
  });
  client.copyAll(content.s);
  content.s.CloseWrite();
  back.join();
}

}  // namespace

void RelayConnection(Stream& clientStream, const std::string& content, SessionLogger& debug) {
  reader client{clientStream, {}};
  std::unique_ptr<upstream> up;
  std::optional<reader> from;
  const std::string clientHost = hostOf(clientStream.Peer());
  for (;;) {
    auto head = client.head();
    if (!head) return;
    auto req = parse(*head);
    body reqBody;
    if (!req || !framingOf(*req, true, reqBody)) return answer(clientStream, 400, "Bad Request");
    const size_t sp1 = req->start.find(' ');
    const size_t sp2 = req->start.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return answer(clientStream, 400, "Bad Request");
    const std::string method = req->start.substr(0, sp1);
    const std::string proto = req->start.substr(sp2 + 1);
    const std::string host = req->get("host").value_or("");
    debug.Printf("Received proxy request from %s, to: %s [%s] %s", clientStream.Peer(), host, method,
                 req->start.substr(sp1 + 1, sp2 - sp1 - 1));
    const bool upgrade = req->has("connection", "upgrade") && req->get("upgrade").has_value();
    bool clientClose = req->has("connection", "close") || (proto == "HTTP/1.0" && !req->has("connection", "keep-alive"));

    std::string out = req->start + "\r\n";
    std::string forwardedFor;
    for (const auto& [k, v] : req->headers) {
      const std::string l = lower(k);
      if (hopByHop(k) || l == "x-forwarded-host" || l == "x-forwarded-proto") continue;
      if (l == "x-forwarded-for") {
        forwardedFor += (forwardedFor.empty() ? "" : ", ") + v;
        continue;
      }
      out += k + ": " + v + "\r\n";
    }
    if (!clientHost.empty()) forwardedFor += (forwardedFor.empty() ? "" : ", ") + clientHost;
    if (!forwardedFor.empty()) out += "X-Forwarded-For: " + forwardedFor + "\r\n";
    out += "X-Forwarded-Host: " + host + "\r\nX-Forwarded-Proto: http\r\n";
    if (upgrade) out += "Connection: Upgrade\r\nUpgrade: " + *req->get("upgrade") + "\r\n";
    out += "\r\n";

    if (!up) {
      const int fd = dial(content, std::chrono::milliseconds(0));
      if (fd < 0) {
        debug.Printf("Proxied target %s not available: %s", content, std::strerror(errno));
        return answer(clientStream, 502, "Bad Gateway");
      }
      up = std::make_unique<upstream>(fd);
      from.emplace(reader{*up, {}});
    }
    if (!up->Write(out)) return answer(clientStream, 502, "Bad Gateway");
    // A client that waits for 100 Continue sends its body only after it.
    const bool expectContinue = req->has("expect", "100-continue");
    if (!expectContinue && !copyBody(client, *up, reqBody)) return;

    std::optional<message> resp;
    bool bodySent = !expectContinue;
    for (;;) {
      auto rhead = from->head();
      if (!rhead) return answer(clientStream, 502, "Bad Gateway");
      resp = parse(*rhead);
      if (!resp) return answer(clientStream, 502, "Bad Gateway");
      const int status = statusOf(*resp);
      if (status == 101 && upgrade) {
        if (!clientStream.Write(*rhead + "\r\n\r\n")) return;
        return splice(client, *from);
      }
      if (status >= 100 && status < 200) {
        if (!clientStream.Write(*rhead + "\r\n\r\n")) return;
        if (status == 100 && !bodySent) {
          if (!copyBody(client, *up, reqBody)) return;
          bodySent = true;
        }
        continue;
      }
      break;
    }
    // A final answer without the body it waited for: the body may still
    // come, so the connection ends after this answer.
    if (!bodySent) clientClose = true;
    const int status = statusOf(*resp);
    body respBody;
    if (!framingOf(*resp, false, respBody)) return answer(clientStream, 502, "Bad Gateway");
    if (method == "HEAD" || status == 204 || status == 304) respBody.kind = framing::none;
    const bool upClose = resp->has("connection", "close") || respBody.kind == framing::untilClose;
    if (respBody.kind == framing::untilClose) clientClose = true;

    std::string back = resp->start + "\r\n";
    for (const auto& [k, v] : resp->headers) {
      if (!hopByHop(k)) back += k + ": " + v + "\r\n";
    }
    if (clientClose) back += "Connection: close\r\n";
    back += "\r\n";
    // What of a sized body has already arrived goes out with the head, in
    // one write (and one TLS record) instead of two.
    if (respBody.kind == framing::length) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(respBody.length, from->buf.size()));
      back.append(from->buf, 0, take);
      from->buf.erase(0, take);
      respBody.length -= take;
      if (respBody.length == 0) respBody.kind = framing::none;
    }
    if (!clientStream.Write(back) || !copyBody(*from, clientStream, respBody)) return;
    if (upClose) {
      from.reset();
      up.reset();
    }
    if (clientClose) {
      clientStream.CloseWrite();
      return;
    }
  }
}

namespace {

class healthChecker final : public ProxyHealthChecker {
 public:
  healthChecker(SessionLogger& logger, SessionLogger& debug, std::chrono::milliseconds limit)
      : logger_(logger), debug_(debug), limit_(limit) {}

  Result<bool> Check(const std::string& target) override {
    const std::string url = "http://" + target;
    if (target.rfind(':') == std::string::npos) {
      logger_.Printf("Health check request creation failed for proxied target %s: %s", url, "missing port");
      return Unexpected(Errorf("parse %q: missing port in address", url));
    }
    debug_.Printf("Performing health check for proxied target %s", url);
    const auto until = std::chrono::steady_clock::now() + limit_;
    const int fd = dial(target, limit_);
    if (fd < 0) {
      debug_.Printf("Proxied target %s not available: %s", url, std::strerror(errno));
      return false;
    }
    upstream conn(fd);
    const std::string req = "GET / HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: halyard-session\r\nConnection: close\r\n\r\n";
    // Any answer counts, whatever its status: the first bytes of one.
    char buf[16];
    bool answered = false;
    if (conn.Write(req)) {
      while (std::chrono::steady_clock::now() < until) {
        ssize_t n = conn.Read(buf, sizeof buf);
        if (n > 0) {
          answered = true;
          break;
        }
        if (n == 0 || errno != EINTR) break;
      }
    }
    if (!answered) {
      debug_.Printf("Proxied target %s not available: %s", url, "no answer");
      return false;
    }
    debug_.Printf("Health check succeeded for proxied target %s", url);
    return true;
  }

 private:
  SessionLogger& logger_;
  SessionLogger& debug_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<ProxyHealthChecker> NewProxyHealthChecker(SessionLogger& logger, SessionLogger& debug,
                                                          std::chrono::milliseconds limit) {
  return std::make_unique<healthChecker>(logger, debug, limit);
}

Status PollProxyHealth(const Context& ctx, ProxyHealthChecker& checker, const std::string& target,
                       std::chrono::milliseconds interval, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    HY_TRY_ASSIGN(bool healthy, checker.Check(target));
    if (healthy) return Ok();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Unexpected(ErrProxyHealthCheckTimeout);
    const auto wait = std::min<std::chrono::steady_clock::duration>(interval, deadline - now);
    if (ctx.Wait(Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait)))) {
      return Unexpected(ctx.Err().value_or(errors::New("context canceled")));
    }
    if (std::chrono::steady_clock::now() >= deadline) return Unexpected(ErrProxyHealthCheckTimeout);
  }
}

void Proxy(const Context& ctx, SessionLogger& logger, SessionLogger& debug, const CancelFunc& cancel,
           const ProxyTask& task) {
  const auto deadline = std::chrono::steady_clock::now() + task.wait;
  auto checker = NewProxyHealthChecker(logger, debug, task.checkLimit);
  if (Status st = PollProxyHealth(ctx, *checker, task.contentAddress, task.interval, deadline); !st) {
    if (ctx.Done()) return;
    logger.Printf("Content service at %s is not available: %s", task.contentAddress, st.error());
    cancel();
    return;
  }
  auto listener = Listener::New(task.tls, task.proxyAddress);
  if (!listener) {
    logger.Printf("Unable to listen at proxy address %s: %s", task.proxyAddress, listener.error());
    cancel();
    return;
  }
  logger.Printf("Content proxy started on %s forwarding to %s", task.proxyAddress, task.contentAddress);
  const std::string content = task.contentAddress;
  auto server = std::make_shared<HttpServer>(std::move(*listener),
                                             StreamHandler([content, &debug](Stream& s) { RelayConnection(s, content, debug); }));
  Server(ctx, logger, debug, cancel, server);
}

}  // namespace halyard::session
