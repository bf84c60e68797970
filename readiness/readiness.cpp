/*
 * Fetches a URL with a small HTTP/1.1 client on plain sockets, or over TLS when an authority
 * supplies a transport. AttemptToHTTP goes through attempt, which calls GetOnce until a server
 * answers and sleeps between retryable failures; Get makes a single call and returns status and
 * body. Both transports share the parsing templates by handing them a read function that returns 0
 * at the end of input. A well-formed final response ends the retrying whatever its status, and
 * redirects are not followed.
 */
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

// The local static gives each caller the same error object, which retryableHTTPError looks for
// with errors::Is.
const Error& ErrUnexpectedEOF() {
  static const Error err = errors::New("unexpected EOF");
  return err;
}

// The errno travels inside the error, where retryableHTTPError reads it back to tell a refused or
// reset connection from other failures.
Error NetError(std::string op, std::string addr, std::string call, int err) {
  return errors::Make<netOpError>(std::move(op), std::move(addr), std::move(call), err, false);
}
// An expired poll has no errno, so 0 is stored and the time-out flag alone makes the error
// retryable.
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

// The tls argument says whether the caller can do TLS; without it an https URL fails like any
// other unsupported scheme.
Result<ParsedURL> ParseHTTPURL(std::string_view url, bool tls) {
  HY_TRY_ASSIGN(util::URL u, util::ParseURL(url));
  const bool https = tls && u.Scheme == "https";
  if (u.Scheme != "http" && !https) return Unexpected(Errorf("unsupported protocol scheme %q", u.Scheme));
  // An authority such as ":8080" is not empty but names no host, so both parts are checked.
  if (u.Host.empty() || u.Hostname().empty()) return Unexpected(errors::New("http: no Host in request URL"));
  ParsedURL p;
  p.host = u.Hostname();
  // Only the port to dial gets a default; the authority stays as written, so the Host header names
  // a port only if the URL did.
  p.port = u.Port().empty() ? (https ? "443" : "80") : u.Port();
  p.authority = u.Host;
  p.request_target = u.RequestURI();
  p.tls = https;
  return p;
}

// Milliseconds left until end, at least 0, for poll(2).
int RemainingMs(SteadyTime end) {
  // Rounding up matters: with 0.3 ms left, truncation would give 0 and poll would return without
  // waiting.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  // poll takes a negative time-out as no limit, hence the lower bound. The upper one, 2^30 ms or
  // about 12 days, keeps the value within int.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for events on fd until end; false on time-out.
Result<bool> PollUntil(int fd, short events, SteadyTime end) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is computed anew on each pass, so signals that interrupt poll do not
    // lengthen the wait.
    int n = ::poll(&p, 1, RemainingMs(end));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Errorf("poll: %s", util::ErrnoText(errno)));
    // An error or hang-up on the socket also counts as ready; the send or recv that follows then
    // reports the cause.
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
    // send may take only part of the data, and the loop goes on with the rest. MSG_NOSIGNAL turns
    // a write to a closed connection into EPIPE instead of a SIGPIPE that could end the process.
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

// The status line and the rest of one response, after skipping interim
// 1xx responses other than 101.
struct ResponseHead {
  int status = 0;
  std::string head;  // header lines, CRLF separated, without the blank line
  std::string rest;  // bytes read past the head
};

// Reads one response head through read (which returns 0 at the end of
// input).
template <class ReadFn>
Result<ResponseHead> ReadResponseHead(ReadFn read) {
  constexpr size_t kMaxHead = 1 << 20;
  std::string buf;
  for (;;) {
    // The search covers the whole buffer each time, so a blank line split between two reads is
    // still found.
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string_view line = std::string_view(buf).substr(0, buf.find("\r\n"));
      // "HTTP/1.1 200 OK": the version, a blank, three digits.
      bool ok = line.size() >= 12 && line.starts_with("HTTP/") && line[8] == ' ' &&
                std::isdigit(static_cast<unsigned char>(line[9])) &&
                std::isdigit(static_cast<unsigned char>(line[10])) &&
                std::isdigit(static_cast<unsigned char>(line[11])) && (line.size() == 12 || line[12] == ' ');
      // "HTTP/1.1 200" passes without a reason phrase, while "HTTP/1.1 2000" fails because its
      // thirteenth character is not a blank.
      if (!ok) return Unexpected(Errorf("malformed HTTP response %q", line));
      // After "HTTP/1.1 100 Continue" the bytes behind its blank line stay in the buffer and are
      // parsed before anything more is read. 101 is returned as final because the connection
      // changes protocol after it.
      if (line[9] == '1' && line.substr(9, 3) != "101") {
        buf.erase(0, head_end + 4);
        continue;
      }
      ResponseHead h;
      h.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
      h.head = buf.substr(0, head_end);
      h.rest = buf.substr(head_end + 4);
      return h;
    }
    if (buf.size() > kMaxHead) return Unexpected(Errorf("server response headers exceeded %d bytes", kMaxHead));
    char chunk[4096];
    HY_TRY_ASSIGN(size_t n, read(std::span<char>(chunk)));
    // An end of input with nothing buffered is a plain EOF; in the middle of a head it is an
    // unexpected one. retryableHTTPError accepts both.
    if (n == 0) return Unexpected(buf.empty() ? io::ErrEOF : ErrUnexpectedEOF());
    buf.append(chunk, n);
  }
}

// The Content-Length of a head, or nullopt when it has none.
Result<std::optional<size_t>> ContentLength(std::string_view head) {
  size_t pos = 0;
  while (pos < head.size()) {
    // The last header line has no CRLF, since the head was cut before the blank line, so a failed
    // search means "up to the end".
    size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? head.size() : eol + 2;
    size_t colon = line.find(':');
    // The status line passes through this loop too and is normally dropped here for want of a
    // colon.
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    // Header names are case-insensitive, so they are compared in lower case.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Without this refusal, a body read up to the close would include the chunk framing.
    if (name == "transfer-encoding") return Unexpected(errors::New("chunked responses are not supported"));
    if (name != "content-length") continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    size_t n = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be digits: "12abc" stops early, an empty value and "-1" match nothing,
    // and a number too large for size_t sets ec.
    if (ec != std::errc() || ptr != v.data() + v.size()) return Unexpected(Errorf("bad Content-Length %q", v));
    return std::optional<size_t>(n);
  }
  return std::optional<size_t>();
}

// The body after head: Content-Length bytes, or everything up to the close.
template <class ReadFn>
Result<std::string> ReadBody(const ResponseHead& h, ReadFn read) {
  constexpr size_t kMaxBody = 1 << 20;
  HY_TRY_ASSIGN(std::optional<size_t> length, ContentLength(h.head));
  // A declared length over the limit fails before any more of the body is read.
  if (length && *length > kMaxBody) return Unexpected(Errorf("response body exceeds %d bytes", kMaxBody));
  std::string body = h.rest;
  for (;;) {
    // The bytes read along with the head may already complete the body, so this comes before the
    // first read. With length 5 and "hello!!" buffered, the result is "hello"; length 0 returns at
    // once.
    if (length && body.size() >= *length) {
      body.resize(*length);
      return body;
    }
    if (body.size() > kMaxBody) return Unexpected(Errorf("response body exceeds %d bytes", kMaxBody));
    char chunk[4096];
    HY_TRY_ASSIGN(size_t n, read(std::span<char>(chunk)));
    if (n == 0) {
      // The close marks the end of the body only when no length was declared; otherwise the body
      // was cut short.
      if (length) return Unexpected(ErrUnexpectedEOF());
      return body;
    }
    body.append(chunk, n);
  }
}

Result<size_t> ReadSome(int fd, std::span<char> chunk, const std::string& addr, SteadyTime end) {
  for (;;) {
    // Reading comes before polling, so data that has already arrived is returned even if the end
    // time has passed.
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
Result<HTTPResponse> GetOnceTLS(const ParsedURL& u, const std::string& request, Duration timeout,
                                const std::shared_ptr<const crypt::TLSClientConfig>& config, bool wantBody) {
  const SteadyTime end = std::chrono::steady_clock::now() + timeout.chrono();
  unsigned long port = 0;
  auto [ptr, ec] = std::from_chars(u.port.data(), u.port.data() + u.port.size(), port);
  // The whole string must be a number, and the range check comes before the cast to 16 bits, where
  // 65536 would wrap to 0.
  if (ec != std::errc() || ptr != u.port.data() + u.port.size() || port > 65535) {
    return Unexpected(Errorf("dial tcp: address %s: invalid port", u.port));
  }
  auto per_step = std::chrono::ceil<std::chrono::milliseconds>(timeout.chrono());
  crypt::SessionTransport transport(config, crypt::TransportSettings{per_step, per_step});
  HY_TRY_ASSIGN(auto conn, transport.Connect(u.host, static_cast<std::uint16_t>(port)));
  conn->SetIOTimeout(Left(end));
  if (auto w = conn->Write(request); !w) return Unexpected(*w.err);
  auto read = [&](std::span<char> chunk) -> Result<size_t> {
    conn->SetIOTimeout(Left(end));
    io::IOResult r = conn->Read(chunk);
    // Bytes take precedence over an error reported by the same call. EOF becomes 0 below, as the
    // parsing templates expect.
    if (r.n > 0) return r.n;
    if (r.err && errors::Is(*r.err, io::ErrEOF)) return 0;
    if (r.err) return Unexpected(*r.err);
    return 0;
  };
  HY_TRY_ASSIGN(ResponseHead h, ReadResponseHead(read));
  HTTPResponse resp{h.status, {}};
  // Without wantBody the headers are not examined, so even a chunked response counts as an answer.
  if (wantBody) {
    HY_TRY_ASSIGN(resp.body, ReadBody(h, read));
  }
  return resp;
}

Result<HTTPResponse> GetOnce(const ParsedURL& u, std::string_view url, Duration timeout,
                             const std::shared_ptr<const crypt::TLSClientConfig>& tls, bool wantBody,
                             const Context* cancel) {
  // Wrapping with %w keeps the cause reachable, which the errors::Is and errors::As calls in
  // retryableHTTPError rely on.
  auto wrap = [&](const Error& e) { return Unexpected(Errorf("Get %q: %w", url, e)); };
  // Asking the server to close the connection gives a body without Content-Length a definite end.
  std::string request = "GET " + u.request_target + " HTTP/1.1\r\nHost: " + u.authority +
                        "\r\nConnection: close\r\n\r\n";
  if (u.tls) {
    auto r = GetOnceTLS(u, request, timeout, tls, wantBody);
    if (!r) return wrap(r.error());
    return r;
  }
  const SteadyTime end = std::chrono::steady_clock::now() + timeout.chrono();
  const std::string addr = util::JoinHostPort(u.host, u.port);
  auto fd = Dial(u, end);
  if (!fd) return wrap(fd.error());
  util::FdCloser guard(*fd);
  // Cancelling shuts the socket, which ends a pending poll at once.
  uint64_t onDone = 0;
  if (cancel) onDone = cancel->OnDone([s = guard.get()] { ::shutdown(s, SHUT_RDWR); });
  // Declared after guard and so destroyed before it: the handler is removed while the descriptor
  // is still open. In the reverse order, a late cancel could shut down another socket that had
  // been given the same number.
  struct Unregister {
    const Context* c;
    uint64_t id;
    ~Unregister() {
      if (c) c->RemoveOnDone(id);
    }
  } unregister{cancel, onDone};
  // The HY_TRY macros return from the enclosing function, so the lambda gathers their failures in
  // result and the cancel check below sees them all.
  auto result = [&]() -> Result<HTTPResponse> {
    HY_TRY(WriteAll(guard.get(), request, addr, end));
    auto read = [&](std::span<char> chunk) { return ReadSome(guard.get(), chunk, addr, end); };
    HY_TRY_ASSIGN(ResponseHead h, ReadResponseHead(read));
    HTTPResponse resp{h.status, {}};
    if (wantBody) {
    HY_TRY_ASSIGN(resp.body, ReadBody(h, read));
  }
    return resp;
  }();
  if (!result) {
    // A shut-down socket looks like an EOF or a failed write, so the context's own error is
    // reported instead. A response that was already complete is still returned.
    if (cancel && cancel->Done()) return wrap(*cancel->Err());
    return wrap(result.error());
  }
  return result;
}

}  // namespace

// Decides whether attempt keeps waiting. Early closes, time-outs, refusals and resets may pass
// once a server is up; anything else, such as a malformed response or EPIPE, ends the attempt at
// once.
bool retryableHTTPError(const Error& err) {
  if (errors::Is(err, io::ErrEOF) || errors::Is(err, ErrUnexpectedEOF())) return true;
  if (const auto* op = errors::As<netOpError>(err)) {
    return op->Timeout() || op->Errno() == ECONNREFUSED || op->Errno() == ECONNRESET;
  }
  return false;
}

namespace {

Status attempt(const std::shared_ptr<const crypt::CA>& ca, std::string_view target_url, const RetryPauses& pauses,
               Duration timeout, std::chrono::system_clock::time_point deadline, const Context& cancel) {
  if (cancel.Done()) return Unexpected(errors::Make<ConnectionCanceledError>());
  // Only an authority with a TLS transport can reach https addresses.
  std::shared_ptr<const crypt::TLSClientConfig> tls = ca && ca->Transport() ? ca->TLSConfig() : nullptr;
  auto parsed = ParseHTTPURL(target_url, tls != nullptr);
  if (!parsed) return Unexpected(Errorf("Get %q: %w", target_url, parsed.error()));
  const auto start = std::chrono::steady_clock::now();
  // The pause starts at first and doubles up to quick; once quickFor has passed, steady applies.
  // With first 100 ms and quick 1 s, the waits are 100, 200, 400, 800, 1000 and again 1000 ms.
  auto pause = pauses.first.chrono();
  for (;;) {
    // No context is passed on, so cancelling does not interrupt a running request but takes effect
    // at the wait below.
    auto st = GetOnce(*parsed, target_url, timeout, tls, false, nullptr);
    if (st) return Ok();
    if (!retryableHTTPError(st.error())) return Unexpected(st.error());

    if (std::chrono::steady_clock::now() - start >= pauses.quickFor.chrono()) pause = pauses.steady.chrono();
    auto now = std::chrono::system_clock::now();
    // If the deadline falls within the pause, the wait is cut to it and no further request
    // follows: with 300 ms left and a pause of 400, it sleeps 300 and reports a time-out. A
    // deadline already past still allows the one request made above.
    bool deadline_first = deadline - now <= pause;
    auto wait = deadline_first ? std::max(deadline - now, std::chrono::system_clock::duration::zero()) : pause;
    // Checked before the deadline, so a cancel during the final wait is reported as a cancel and
    // not as a time-out.
    if (cancel.Wait(Duration(wait))) return Unexpected(errors::Make<ConnectionCanceledError>());
    if (deadline_first) return Unexpected(errors::Make<ConnectionTimeoutError>());
    pause = std::min(pause * 2, std::max(pauses.quick.chrono(), pause));
  }
}

}  // namespace

// Without an authority, an https address fails in ParseHTTPURL and is not retried. The pauses all
// equal interval, which caps the doubling and keeps the wait constant.
Status AttemptToHTTP(std::string_view target_url, Duration interval, Duration timeout,
                     std::chrono::system_clock::time_point deadline, const Context& cancel) {
  return attempt(nullptr, target_url, {interval, interval, {}, interval}, timeout, deadline, cancel);
}

Status AttemptToHTTP(std::string_view target_url, const RetryPauses& pauses, Duration timeout,
                     std::chrono::system_clock::time_point deadline, const Context& cancel) {
  return attempt(nullptr, target_url, pauses, timeout, deadline, cancel);
}

Status AttemptToHTTP(const std::shared_ptr<const crypt::CA>& ca, std::string_view target_url, Duration interval,
                     Duration timeout, std::chrono::system_clock::time_point deadline, const Context& cancel) {
  return attempt(ca, target_url, {interval, interval, {}, interval}, timeout, deadline, cancel);
}

Result<HTTPResponse> Get(const std::shared_ptr<const crypt::CA>& ca, std::string_view target_url, Duration timeout,
                         const Context& cancel) {
  // An already cancelled context returns before any connection is made, with the same "Get" prefix
  // as later failures.
  if (cancel.Done()) return Unexpected(Errorf("Get %q: %w", target_url, *cancel.Err()));
  std::shared_ptr<const crypt::TLSClientConfig> tls = ca && ca->Transport() ? ca->TLSConfig() : nullptr;
  auto parsed = ParseHTTPURL(target_url, tls != nullptr);
  if (!parsed) return Unexpected(Errorf("Get %q: %w", target_url, parsed.error()));
  // Makes one try without retries. Unlike attempt, it asks for the body and passes the context on,
  // so a plain request can be interrupted.
  return GetOnce(*parsed, target_url, timeout, tls, true, &cancel);
}

}  // namespace halyard::readiness
