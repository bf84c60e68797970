#include "proxy/reverse_proxy.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "http/replaced_body.h"
#include "proxy/internal/session.h"
#include "proxy/internal/tls_client.h"
#include "util/recent_keys.h"
#include "util/request_sanitizer.h"

namespace halyard::proxy {
namespace {

using namespace internal;

const ContextKey<std::shared_ptr<const zqlog::DebugLogger>> kTraceKey;

std::string join(std::span<const std::string> values, std::string_view sep) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += sep;
    out += v;
  }
  return out;
}

std::string clientHost(std::string_view remote) {
  if (remote.starts_with("[")) {
    auto end = remote.find("]:");
    return end == std::string_view::npos ? "" : std::string(remote.substr(1, end - 1));
  }
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos || remote.find(':') != colon) return "";
  return std::string(remote.substr(0, colon));
}

// A text compared with a literal: the lengths first, with no call.
bool is(const std::string& s, std::string_view literal) { return std::string_view(s) == literal; }

// A bit for each length of a hop-by-hop name: most fields are let through
// by their length alone.
const uint64_t kHopLengthBits = [] {
  uint64_t bits = 0;
  for (const auto& h : kHopHeaders) bits |= uint64_t{1} << h.text().size();
  return bits;
}();

// The same with the lengths of the other names a request's line may be
// dropped for: Expect, Content-Length, Host and X-Forwarded-For.
const uint64_t kRequestLineLengthBits =
    kHopLengthBits | uint64_t{1} << 6 | uint64_t{1} << 14 | uint64_t{1} << 4 | uint64_t{1} << 15;

bool lengthIn(uint64_t bits, size_t n) { return n < 64 && ((bits >> n) & 1) != 0; }

bool hopLengths(size_t n) { return lengthIn(kHopLengthBits, n); }

bool namedIn(std::string_view name, std::span<const util::HeaderName> names) {
  for (const auto& n : names) {
    if (equalFold(n.text(), name)) return true;
  }
  return false;
}

// The values head lines point at that are made for them.
struct HeadScratch {
  std::string forwarded;
  EditScratch edits;
};

// The lines of the head a ContentDirector's request carries, in name order:
// its header edits, then what the proxy drops and adds for every request
// (hop-by-hop fields, judged on the edited header, so a field the Connection
// header names goes even when the director set it).
void contentHeadLines(const ContentDirector& d, const util::Header& in, const std::string& client,
                      HeadScratch& scratch, std::vector<HeaderLine>& lines) {
  d.EditHeader(in, scratch.edits, lines);
  // The filter below overwrites lines, so the Connection values are kept.
  std::vector<std::string_view> connection;
  for (const auto& l : lines) {
    if (equalFold(l.name, "Connection")) connection.push_back(l.value);
  }
  auto connectionValues = [&connection](auto&& f) {
    for (auto v : connection) {
      if (!f(v)) return;
    }
  };
  const ConnectionTokens named(connectionValues);
  auto hop = [&](std::string_view name) {
    return (hopLengths(name.size()) && namedIn(name, kHopHeaders)) || named.Names(connectionValues, name);
  };
  std::string prior;  // X-Forwarded-For values, joined
  size_t priorCount = 0;
  size_t kept = 0;
  const bool noneNamed = named.Empty();
  for (size_t i = 0; i < lines.size(); i++) {
    const HeaderLine l = lines[i];
    // A line whose name has none of the lengths below, when the Connection
    // header names nothing, stays as it is.
    if (noneNamed && !lengthIn(kRequestLineLengthBits, l.name.size())) {
      lines[kept++] = l;
      continue;
    }
    if (hop(l.name)) continue;
    // The proxy answers the client's expectation itself.
    if (equalFold(l.name, "Expect") || equalFold(l.name, "Content-Length") || equalFold(l.name, "Host")) continue;
    if (!client.empty() && equalFold(l.name, "X-Forwarded-For")) {
      if (priorCount++ > 0) prior += ", ";
      prior += l.value;
      continue;
    }
    lines[kept++] = l;
  }
  lines.resize(kept);
  if (!client.empty()) {
    scratch.forwarded = priorCount == 0 ? client : prior + ", " + client;
    lines.push_back({"X-Forwarded-For", scratch.forwarded});
    for (size_t j = lines.size() - 1; j > 0 && lines[j].name < lines[j - 1].name; j--) std::swap(lines[j], lines[j - 1]);
  }
}

void report(const Exchange& x) {
  if (!x.report) return;
  x.report->Status = x.outcome.Status;
  x.report->Bytes = x.outcome.Bytes;
}

template <class Stream>
void launch(std::shared_ptr<Session<Stream>> s, asio::any_io_executor ex, std::shared_ptr<Exchange> x,
            std::shared_ptr<http::Conn> conn, std::function<void(bool)> done) {
  // Moved in: done holds the access log's values, whose copy costs more
  // than the rest of the completion.
  asio::co_spawn(ex, s->Run(s), [x = std::move(x), conn = std::move(conn), done = std::move(done)](
                                    std::exception_ptr e, bool reuse) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        x->logger->Errorf("proxy: exchange with %s failed: %s", x->out.URL.String(), ex.what());
      }
      reuse = false;
    }
    report(*x);
    done(reuse);
    // A pool round trip per request only for callers that need one. The
    // connection is held here while finished runs, the only time Blocking
    // may be called: a plain pointer keeps the function object unallocated.
    x->outcome.Blocking = [c = conn.get()](std::function<void()> work) { c->RunBlocking(std::move(work), nullptr); };
    x->outcome.Request = &conn->Req();
    x->finished.Run(x->outcome);
  });
}

void start(std::shared_ptr<Exchange> x, std::shared_ptr<http::Conn> conn, std::function<void(bool)> done) {
  auto ex = http::internal::IOExecutorOf(*conn);
  if (!ex) {
    x->logger->Errorf("proxy: connection of %s cannot be proxied", conn->Req().RemoteAddr);
    report(*x);
    done(false);
    x->outcome.Request = &conn->Req();
    x->finished.Run(x->outcome);
    return;
  }
  if (!x->tls) {
    using TCPSession = Session<beast::tcp_stream>;
    auto s = std::allocate_shared<TCPSession>(CachedBlocks<TCPSession>(), x, conn,
                                              TCPSession::FromBlank{*ex});
    launch(std::move(s), *ex, std::move(x), std::move(conn), std::move(done));
    return;
  }
  const TLSClientConfig cfg = x->transport.tls.value_or(TLSClientConfig{});
  auto ctx = ClientContext(cfg);
  using TLSStream = beast::ssl_stream<beast::tcp_stream>;
  auto s = std::allocate_shared<Session<TLSStream>>(CachedBlocks<Session<TLSStream>>(), x, conn, *ex, *ctx);
  TLSStream& stream = s->stream();
  std::string name = cfg.serverName.empty() ? x->host : cfg.serverName;
  SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
  if (!cfg.insecureSkipVerify) stream.set_verify_callback(ssl::host_name_verification(name));
  // The context must outlive the stream that points at it.
  launch(std::move(s), *ex, std::move(x), std::move(conn), [done = std::move(done), ctx](bool reuse) { done(reuse); });
}

// Prepares the exchange of r and hands the connection over. content, when
// given, writes its header edits straight into the head; director (any
// other) edits a copy of the header.
void serve(http::ResponseWriter& w, http::Request& r, const std::shared_ptr<zqlog::Logger>& logger,
           const ContentDirector* content, const Director* director, Transport transport,
           std::function<void(const Outcome&)> finished) {
  auto x = std::make_shared<Exchange>(std::move(finished));
  x->logger = logger;
  x->transport = std::move(transport);
  if (const auto* t = r.Ctx.Value(kTraceKey)) x->trace = *t;
  if (const auto* rep = r.Ctx.Value(http::kTakeOverReport)) x->report = *rep;
  if (!x->transport.logger) x->transport.logger = logger;

  // Built in the exchange, whose log lines name its URL.
  OutgoingRequest& out = x->out;
  out.Method = r.Method;
  out.Host = r.Host;
  if (!content) {
    out.URL = r.URL;
    out.Header = r.Header.Clone();
  } else {
    // The content director sets the scheme, the host and the path: only
    // the other parts are copied, the empty ones (most) not even that.
    auto copy = [](std::string& to, const std::string& from) {
      if (!from.empty()) to = from;
    };
    copy(out.URL.Opaque, r.URL.Opaque);
    if (r.URL.User) out.URL.User = r.URL.User;
    copy(out.URL.Fragment, r.URL.Fragment);
    copy(out.URL.RawQuery, r.URL.RawQuery);
    copy(out.URL.RawFragment, r.URL.RawFragment);
    out.URL.ForceQuery = r.URL.ForceQuery;
    out.URL.OmitHost = r.URL.OmitHost;
  }
  // The Connection tokens the exchange looks for, in one scan.
  bool connUpgrade = false, connKeepAlive = false, connClose = false;
  forEachToken(r.Header, "Connection", [&](std::string_view t) {
    connUpgrade = connUpgrade || equalFold(t, "upgrade");
    connKeepAlive = connKeepAlive || equalFold(t, "keep-alive");
    connClose = connClose || equalFold(t, "close");
    return true;
  });
  const auto upgradeValues = r.Header.Values("Upgrade");
  const bool upgrade = connUpgrade && !upgradeValues.empty();
  const std::string_view upgradeTo = upgradeValues.empty() ? std::string_view() : upgradeValues.front();
  if (content) {
    x->allowFields = content->AnswerAllowFields();
    const bool debugging = content->Debugging();
    std::string incoming = debugging ? r.URL.String() : std::string();
    content->RewriteTarget(r.URL.Path, out);
    if (debugging) content->LogProxying(incoming, out.URL);
  } else if (director != nullptr && *director) {
    (*director)(out);
  }
  x->tls = is(out.URL.Scheme, "https");
  // A thread's exchanges go to the same few workers, in turns: the last
  // few host fields are kept split.
  struct SplitHost {
    std::string hostname, port;
  };
  thread_local util::RecentKeys<std::string, SplitHost> splitHosts;
  const SplitHost* split = splitHosts.Find(out.URL.Host);
  if (split == nullptr) split = &splitHosts.Put(out.URL.Host, {out.URL.Hostname(), out.URL.Port()});
  x->host = split->hostname;
  x->port = split->port;
  if (x->port.empty()) x->port = x->tls ? "443" : "80";
  x->upgrade = upgrade;
  x->headRequest = is(r.Method, "HEAD");
  x->clientHTTP10 = is(r.Proto, "HTTP/1.0");
  x->clientKeepAlive = x->clientHTTP10 ? connKeepAlive : !connClose;
  const auto expect = r.Header.Values("Expect");
  x->expectContinue = !x->clientHTTP10 && !expect.empty() && equalFold(expect.front(), "100-continue");
  if (r.ContentLength < 0) {
    x->body = BodyKind::Chunked;
  } else if (r.ContentLength > 0) {
    x->body = BodyKind::Length;
    x->length = r.ContentLength;
  }
  if (const auto* replaced = r.Ctx.Value(http::kReplacedBody)) {
    // The client's own body may still be on its connection, unread: that
    // connection ends with this exchange.
    x->replacedBody = *replaced;
    x->body = BodyKind::Length;
    x->length = static_cast<int64_t>(x->replacedBody->size());
    x->clientKeepAlive = false;
  }
  if (x->body == BodyKind::None) x->expectContinue = false;

  const std::string client = clientHost(r.RemoteAddr);
  // Views read only while the head is written; kept per thread for their
  // room.
  thread_local std::vector<HeaderLine> lines;
  lines.clear();
  HeadScratch scratch;
  if (content) {
    contentHeadLines(*content, r.Header, client, scratch, lines);
  } else {
    util::Header& h = out.Header;
    removeHopHeaders(h);
    // The proxy answers the client's expectation itself.
    h.Del("Expect");
    h.Del("Content-Length");
    h.Del("Host");
    if (!client.empty()) {
      auto prior = h.Values("X-Forwarded-For");
      std::string value = prior.empty() ? client : join(prior, ", ") + ", " + client;
      h.Set("X-Forwarded-For", std::move(value));
    }
    for (const auto& [name, values] : h) {
      for (const auto& v : values) lines.push_back({name, v});
    }
  }
  const std::string uri = out.URL.RequestURI();
  const std::string& hostValue = out.Host.empty() ? out.URL.Host : out.Host;
  size_t lineBytes = 0;
  for (const auto& l : lines) lineBytes += l.name.size() + l.value.size() + 4;
  // Sized once for every part it may take, then written with plain copies:
  // a checked append per part cost more than the bytes.
  std::string& head = x->head;
  head.resize(out.Method.size() + uri.size() + hostValue.size() + lineBytes + upgradeTo.size() + 128);
  char* at = head.data();
  auto put = [&at](std::string_view part) {
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  };
  put(out.Method);
  put(" "sv);
  put(uri);
  put(" HTTP/1.1\r\nHost: "sv);
  put(hostValue);
  put("\r\n"sv);
  for (const auto& [name, v] : lines) {
    // An empty User-Agent means "send none", not the client's default.
    if (v.empty() && equalFold(name, "User-Agent")) continue;
    if (!safeValue(v)) continue;
    put(name);
    put(": "sv);
    put(v);
    put("\r\n"sv);
  }
  if (x->body == BodyKind::Length) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, x->length);
    put("Content-Length: "sv);
    put(std::string_view(digits, static_cast<size_t>(end - digits)));
    put("\r\n"sv);
  } else if (x->body == BodyKind::Chunked) {
    put("Transfer-Encoding: chunked\r\n"sv);
  } else if (is(out.Method, "POST") || is(out.Method, "PUT") || is(out.Method, "PATCH")) {
    put("Content-Length: 0\r\n"sv);
  }
  if (upgrade && safeValue(upgradeTo)) {
    put("Connection: Upgrade\r\nUpgrade: "sv);
    put(upgradeTo);
    put("\r\n"sv);
  } else {
    x->upgrade = false;
    put("Connection: close\r\n"sv);
  }
  put("\r\n"sv);
  head.resize(static_cast<size_t>(at - head.data()));

  // What the handler set for the answer (frame options, cookies, the
  // server's own fields) goes out with it; the proxy frames the body itself.
  const util::Header& preset = w.Header();
  if (!preset.empty()) {
    const auto sent = [](std::string_view name) {
      return !(hopLengths(name.size()) && namedIn(name, kHopHeaders)) && !equalFold(name, "Content-Length");
    };
    // Sized first: growing it line by line cost an allocation per doubling.
    size_t bytes = 0;
    for (const auto& [name, values] : preset) {
      if (!sent(name)) continue;
      for (const auto& v : values) bytes += name.size() + v.size() + 4;
    }
    x->preset.reserve(bytes);
    for (const auto& [name, values] : preset) {
      if (!sent(name)) continue;
      for (const auto& v : values) {
        if (!safeValue(v)) continue;
        appendCanonicalName(x->preset, name);
        x->preset.append(": "sv).append(v).append("\r\n"sv);
      }
    }
  }

  w.TakeOver([x](std::shared_ptr<http::Conn> conn, std::function<void(bool)> done) {
    start(x, std::move(conn), std::move(done));
  });
}

class reverseProxy final : public ReverseProxy, public std::enable_shared_from_this<reverseProxy> {
 public:
  reverseProxy(std::shared_ptr<zqlog::Logger> logger, Director director, Transport transport)
      : logger_(std::move(logger)), director_(std::move(director)), transport_(std::move(transport)) {}

  void Serve(http::ResponseWriter& w, http::Request& r, std::function<void(const Outcome&)> finished) override {
    serve(w, r, logger_, director_.target<ContentDirector>(), &director_, transport_, std::move(finished));
  }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  Director director_;
  Transport transport_;
};

class defaultReverseProxyFactory final : public ReverseProxyFactory {
 public:
  std::shared_ptr<ReverseProxy> New(std::shared_ptr<zqlog::Logger> logger, Director director,
                                    Transport transport) const override {
    return NewReverseProxy(std::move(logger), std::move(director), std::move(transport));
  }
};

}  // namespace

namespace internal {

std::string_view ownCookieSet(std::string_view setCookie) {
  const size_t eq = setCookie.find('=');
  if (eq == std::string_view::npos) return {};
  const std::string_view name = util::TrimASCIISpace(setCookie.substr(0, eq));
  return util::DefaultRequestSanitizer().HasCookie(name) ? name : std::string_view();
}

void droppedOwnCookie(const Exchange& x, std::string_view name) {
  // Items are few, but a bound keeps the set small whatever a server
  // serves over its life: past it, an item may be named again.
  constexpr size_t kRemembered = 4096;
  static std::mutex mu;
  static std::set<std::string, std::less<>> named;
  {
    std::lock_guard lock(mu);
    if (named.contains(x.transport.item)) return;
    if (named.size() >= kRemembered) named.clear();
    named.insert(x.transport.item);
  }
  const std::string what = x.transport.item.empty() ? "A worker" : "Content " + x.transport.item;
  x.logger->Warnf("%s answered with Set-Cookie for %s, a cookie of the server's own; such cookies in its answers "
                  "are dropped",
                  what, std::string(name));
}

}  // namespace internal

Transport NewTransport(std::shared_ptr<zqlog::Logger> lgr, std::chrono::nanoseconds rwTimeout,
                       std::optional<TLSClientConfig> tlsClientConfig) {
  Transport t;
  t.logger = std::move(lgr);
  t.rwTimeout = rwTimeout;
  t.tls = std::move(tlsClientConfig);
  return t;
}

std::string_view Outcome::HeaderValue(std::string_view name) const {
  std::string_view rest = Fields;
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (line.size() > name.size() && line[name.size()] == ':' && equalFold(line.substr(0, name.size()), name)) {
      return util::TrimASCIISpace(line.substr(name.size() + 1));
    }
  }
  return {};
}

void ServeContent(http::ResponseWriter& w, http::Request& r, const ContentDirector& director, Transport transport,
                  std::function<void(const Outcome&)> finished) {
  const std::shared_ptr<zqlog::Logger> logger = transport.logger;
  serve(w, r, logger, &director, nullptr, std::move(transport), std::move(finished));
}

std::shared_ptr<ReverseProxy> NewReverseProxy(std::shared_ptr<zqlog::Logger> logger, Director director,
                                              Transport transport) {
  return std::make_shared<reverseProxy>(std::move(logger), std::move(director), std::move(transport));
}

std::shared_ptr<const ReverseProxyFactory> NewDefaultReverseProxyFactory() {
  return std::make_shared<defaultReverseProxyFactory>();
}

http::Request TracedRequest(std::shared_ptr<const zqlog::DebugLogger> lgr, const http::Request& r) {
  http::Request copy = r;
  copy.Ctx = WithValue(r.Ctx, kTraceKey, std::move(lgr));
  return copy;
}

namespace internal {

std::shared_ptr<ssl::context> ClientContext(const TLSClientConfig& cfg) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  if (cfg.insecureSkipVerify) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  ctx->set_verify_mode(ssl::verify_peer);
  if (cfg.caPEM.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->add_certificate_authority(asio::buffer(cfg.caPEM), ec);
  }
  return ctx;
}

}  // namespace internal
}  // namespace halyard::proxy
