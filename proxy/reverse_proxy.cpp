#include "proxy/reverse_proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <charconv>
#include <atomic>
#include <set>

#include "http/conn.h"
#include "http/internal/bounded_parser.h"
#include "http/internal/conn_executor.h"
#include "http/internal/field_arena.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// Bodies and tunnels move through one buffer of this size per direction.
constexpr size_t kBufferSize = 32 * 1024;
constexpr uint32_t kMaxResponseHeadBytes = 1 << 20;
// A chunk size line or a trailer section of a client body longer than this is
// refused: they are held whole until they end.
constexpr size_t kMaxChunkFramingBytes = 1 << 20;

const ContextKey<std::shared_ptr<const zqlog::DebugLogger>> kTraceKey;

std::string errText(const error_code& ec) { return ec ? ec.message() : "<nil>"; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Calls f with each comma-separated token of value, in place: no list is
// built. f returns false to stop; so does this then.
template <class F>
bool eachToken(std::string_view value, F& f) {
  std::string_view rest = value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    auto t = util::TrimASCIISpace(rest.substr(0, comma));
    if (!t.empty() && !f(t)) return false;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return true;
}

// eachToken over every value of name.
template <class F>
void forEachToken(const util::Header& h, std::string_view name, F f) {
  for (const auto& v : h.Values(name)) {
    if (!eachToken(v, f)) return;
  }
}

bool hasToken(const util::Header& h, std::string_view name, std::string_view token) {
  bool found = false;
  forEachToken(h, name, [&](std::string_view t) {
    found = equalFold(t, token);
    return !found;
  });
  return found;
}

const std::set<std::string, std::less<>> kHopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// Removes the hop-by-hop headers and those the Connection header names.
void removeHopHeaders(util::Header& h) {
  // The tokens are views into the Connection values: that header itself
  // goes last, with the standard ones, and erasing others leaves it alone.
  forEachToken(h, "Connection", [&](std::string_view t) {
    if (!equalFold(t, "Connection")) h.Del(t);
    return true;
  });
  for (const auto& name : kHopHeaders) h.Del(name);
}

// Whether the response's field name is hop-by-hop: a standard one or one
// its Connection header names, as removeHopHeaders would drop it.
template <class Fields>
bool hopByHop(const Fields& res, std::string_view name) {
  for (const auto& hop : kHopHeaders) {
    if (equalFold(hop, name)) return true;
  }
  auto other = [name](std::string_view t) { return !equalFold(t, name); };
  for (auto [it, end] = res.equal_range(bhttp::field::connection); it != end; ++it) {
    if (!eachToken(std::string_view(it->value().data(), it->value().size()), other)) return true;
  }
  return false;
}

bool safeValue(std::string_view v) { return v.find_first_of("\r\n") == std::string_view::npos; }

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

class FinishOnce {
 public:
  explicit FinishOnce(std::function<void(const Outcome&)> f) : f_(std::move(f)) {}
  ~FinishOnce() { Run(Outcome{}); }
  void Run(const Outcome& o) {
    if (!ran_.exchange(true) && f_) f_(o);
  }

 private:
  std::function<void(const Outcome&)> f_;
  std::atomic<bool> ran_{false};
};

enum class BodyKind { None, Length, Chunked };

// Everything the request thread prepares for the data plane.
struct Exchange {
  explicit Exchange(std::function<void(const Outcome&)> f) : finished(std::move(f)) {}
  std::shared_ptr<zqlog::Logger> logger;
  Transport transport;
  util::URL outgoingURL;  // spelt out only for a log line
  std::string head;
  std::string host;
  std::string port;
  bool tls = false;
  BodyKind body = BodyKind::None;
  int64_t length = 0;
  bool expectContinue = false;
  bool clientKeepAlive = true;
  bool clientHTTP10 = false;
  bool headRequest = false;
  bool upgrade = false;
  FinishOnce finished;
  Outcome outcome;
  std::shared_ptr<http::TakeOverReport> report;  // null when nobody asked
  std::shared_ptr<const zqlog::DebugLogger> trace;  // null when not traced

  template <class... Args>
  void Trace(std::string_view format, const Args&... args) const {
    if (trace) trace->Debugf(format, args...);
  }
};

std::string_view reasonOf(unsigned status, std::string_view given) {
  if (!given.empty()) return given;
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string_view(r.data(), r.size());
}

// A chunk's size line, as "%x\r\n" would print it, without a string of its own.
void appendChunkSize(std::string& to, size_t n) {
  char digits[2 * sizeof(size_t)];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  to.append(digits, end).append("\r\n");
}

// The bytes of the "Name: value\r\n" lines of h.
size_t headerBytes(const util::Header& h) {
  size_t n = 0;
  for (const auto& [name, values] : h) {
    for (const auto& v : values) n += name.size() + v.size() + 4;
  }
  return n;
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The stream is built in place from streamArgs: moving a beast stream
  // allocates a new state block for it.
  template <class... StreamArgs>
  Session(std::shared_ptr<Exchange> x, std::shared_ptr<http::Conn> conn, StreamArgs&&... streamArgs)
      : x_(std::move(x)), conn_(std::move(conn)), stream_(std::forward<StreamArgs>(streamArgs)...),
        pumpDone_(stream_.get_executor()) {
    pumpDone_.expires_at(Clock::time_point::max());
  }

  Stream& stream() { return stream_; }

  // The whole exchange; the result says whether the client connection may
  // serve another request.
  awaitable<bool> Run(std::shared_ptr<Session> /*keep*/) {
    // Every co_await below stands alone in its statement, its arguments
    // named: g++ 12 mishandles temporaries and conditions around co_await.
    std::string err = co_await connect();
    if (!err.empty()) {
      bool r = co_await fail(err);
      co_return r;
    }
    arm();
    auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(x_->head), asio::as_tuple(use_awaitable));
    if (wec) {
      x_->Trace("Wrote request: {Err:%s}", errText(wec));
      err = Sprintf("write tcp %s: %s", target(), wec.message());
      bool r = co_await fail(err);
      co_return r;
    }
    x_->Trace("Wrote headers");
    startPump();

    // The answer's fields live in the session's arena, emptied before each
    // head once the parser of the one before is gone.
    using FieldAlloc = http::internal::FieldAllocator;
    std::optional<http::internal::BoundedResponseParser<bhttp::buffer_body, FieldAlloc>> parser;
    unsigned status = 0;
    bool firstByte = false;
    for (;;) {
      parser.reset();
      fields_.release();
      parser.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAlloc(&fields_)));
      parser->header_limit(kMaxResponseHeadBytes);
      parser->body_limit(boost::none);
      if (x_->headRequest) parser->skip(true);
      arm();
      auto [ec, n] = co_await bhttp::async_read_header(stream_, buf_, *parser, asio::as_tuple(use_awaitable));
      if (ec) {
        bool r = false;
        if (clientGone_) {
          r = co_await finish(false);
        } else if (ec == bhttp::error::header_limit) {
          x_->logger->Errorf("upstream sent too big header while reading response header from upstream %s",
                             x_->outgoingURL.String());
          r = co_await badGateway();
        } else {
          err = Sprintf("read tcp %s: %s", target(), ec.message());
          r = co_await fail(err);
        }
        co_return r;
      }
      if (!firstByte) {
        firstByte = true;
        x_->Trace("Got first response byte");
      }
      status = parser->get().result_int();
      if (status == 100) x_->Trace("Got 100 Continue");
      // Interim answers other than a switch end here; the final one follows.
      if (status >= 100 && status < 200 && status != 101) continue;
      break;
    }
    const auto& res = parser->get();
    bool switching = status == 101 && x_->upgrade;
    const auto upgradeField = res[bhttp::field::upgrade];
    std::string upgradeTo(upgradeField.data(), upgradeField.size());
    // Hop-by-hop fields are left out as they are copied, not added and then
    // removed.
    util::Header out;
    for (const auto& f : res) {
      std::string_view name(f.name_string().data(), f.name_string().size());
      if (hopByHop(res, name)) continue;
      out.Add(name, std::string(f.value().data(), f.value().size()));
    }
    bool noBody = x_->headRequest || status == 204 || status == 304 || (status >= 100 && status < 200);
    bool chunkedOut = false;
    bool reuse = x_->clientKeepAlive && !switching;
    if (!noBody && !parser->content_length()) {
      if (x_->clientHTTP10) {
        reuse = false;
      } else {
        chunkedOut = true;
      }
    }
    // One block for the head and the body bytes that came with it.
    const std::string_view reason = reasonOf(status, std::string_view(res.reason().data(), res.reason().size()));
    std::string head;
    head.reserve(headerBytes(out) + reason.size() + upgradeTo.size() + 96 + std::min(buf_.size(), kBufferSize));
    head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason).append("\r\n");
    for (const auto& [name, values] : out) {
      for (const auto& v : values) {
        if (safeValue(v)) head.append(name).append(": ").append(v).append("\r\n");
      }
    }
    if (switching) {
      head.append("Connection: Upgrade\r\nUpgrade: ").append(upgradeTo).append("\r\n");
    } else {
      if (chunkedOut) head += "Transfer-Encoding: chunked\r\n";
      if (!reuse) head += "Connection: close\r\n";
    }
    head += "\r\n";
    x_->outcome.Status = static_cast<int>(status);
    x_->outcome.Header = std::move(out);
    // Body bytes that came in with the head go out in the same write, as
    // does the last chunk with the data before it: fewer packets, and no
    // small write left waiting behind an unacknowledged one. A head whose
    // body has not begun to arrive is sent at once.
    std::string pending = std::move(head);
    bool ok = true;
    if (switching || parser->is_done() || buf_.size() == 0) ok = co_await flush(pending);
    if (!ok) {
      bool r = co_await finish(false);
      co_return r;
    }
    if (switching) {
      bool r = co_await tunnel();
      co_return r;
    }

    std::array<char, kBufferSize> chunk;
    bool lastSent = false;
    // Bytes are gathered while the parser can go on with what was already
    // read and sent before the next wait on the worker: an answer that came
    // in one read leaves in one write, a streamed one piece by piece.
    while (!parser->is_done()) {
      parser->get().body().data = chunk.data();
      parser->get().body().size = chunk.size();
      error_code ec;
      bool parsed = false;
      if (buf_.size() > 0) {
        size_t used = parser->put(buf_.data(), ec);
        buf_.consume(used);
        parsed = ec != bhttp::error::need_more;
        if (!parsed) ec = {};
      }
      if (!parsed) {
        ok = co_await flush(pending);
        if (!ok) {
          bool r = co_await finish(false);
          co_return r;
        }
        arm();
        auto [rec, ignored] = co_await bhttp::async_read_some(stream_, buf_, *parser, asio::as_tuple(use_awaitable));
        ec = rec;
      }
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = chunk.size() - parser->get().body().size;
      std::string_view data(chunk.data(), n);
      bool done = parser->is_done();
      if (n > 0 && chunkedOut) appendChunkSize(pending, n);
      pending.append(data);
      pendingBody_ += n;
      if (n > 0 && chunkedOut) pending += "\r\n";
      if (done && chunkedOut) {
        pending += "0\r\n\r\n";
        lastSent = true;
      }
      if (done || ec || pending.size() >= kBufferSize) {
        ok = co_await flush(pending);
        if (!ok) {
          bool r = co_await finish(false);
          co_return r;
        }
      }
      if (ec && !done) {
        // The head is out: all the client can learn is a cut-short body.
        x_->logger->Debugf("proxy: response body from %s ended early: %s", x_->outgoingURL.String(), ec.message());
        bool r = co_await finish(false);
        co_return r;
      }
    }
    if (chunkedOut && !lastSent) {
      std::string_view last = "0\r\n\r\n";
      ok = co_await clientWrite(last);
      if (!ok) reuse = false;
    }
    bool r = co_await finish(reuse);
    co_return r;
  }

 private:
  std::string target() const { return x_->host + ":" + x_->port; }

  Clock::time_point deadline() const {
    auto rw = x_->transport.rwTimeout;
    if (rw.count() <= 0) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(rw);
  }

  tcp::socket& socket() { return beast::get_lowest_layer(stream_).socket(); }

  // Moves the worker connection's deadline before each read and write.
  void arm() {
    auto rw = x_->transport.rwTimeout;
    if (rw.count() > 0) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::duration_cast<Clock::duration>(rw));
    } else {
      beast::get_lowest_layer(stream_).expires_never();
    }
  }

  awaitable<std::string> connect() {
    auto ex = co_await asio::this_coro::executor;
    auto& lowest = beast::get_lowest_layer(stream_);
    if (x_->trace) x_->Trace("Get conn: %s", target());
    // The connect time-out covers the lookup and all addresses.
    const auto connectTimeout = x_->transport.connectTimeout;
    const Clock::time_point deadline =
        connectTimeout.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(connectTimeout)
                                   : Clock::time_point::max();
    // Workers are named by address: those skip the resolver and its thread.
    error_code parsed;
    asio::ip::address literal = asio::ip::make_address(x_->host, parsed);
    std::vector<tcp::endpoint> resolved;
    tcp::endpoint one;
    std::span<const tcp::endpoint> endpoints;
    if (!parsed) {
      unsigned port = 0;
      auto [end, perr] = std::from_chars(x_->port.data(), x_->port.data() + x_->port.size(), port);
      if (perr != std::errc() || end != x_->port.data() + x_->port.size() || port > 65535) {
        co_return Sprintf("dial tcp %s: invalid port", target());
      }
      one = tcp::endpoint(literal, static_cast<unsigned short>(port));
      endpoints = std::span<const tcp::endpoint>(&one, 1);
    } else {
      x_->Trace("DNS start: {Host:%s}", x_->host);
      tcp::resolver resolver(ex);
      auto [rec, results] = co_await resolver.async_resolve(x_->host, x_->port, asio::as_tuple(use_awaitable));
      std::string addrs;
      for (const auto& r : results) {
        if (!addrs.empty()) addrs += " ";
        addrs += r.endpoint().address().to_string();
        resolved.push_back(r.endpoint());
      }
      x_->Trace("DNS done: {Addrs:[%s] Err:%s Coalesced:false}", addrs, errText(rec));
      if (rec) co_return Sprintf("dial tcp %s: %s", target(), rec.message());
      endpoints = resolved;
    }
    // Each address in turn, as the dialer tries them.
    error_code cec = asio::error::host_not_found;
    for (const tcp::endpoint& ep : endpoints) {
      // Spelt out only for the trace.
      std::string addr;
      if (x_->trace) {
        addr = ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                    : ep.address().to_string() + ":" + std::to_string(ep.port());
      }
      x_->Trace("Connect start: tcp; %s", addr);
      bool waiting = false;
      cec = startConnect(ep, waiting);
      if (waiting) cec = co_await awaitConnect(deadline);
      if (x_->trace) x_->Trace("Connect done: tcp; %s: %s", addr, errText(cec));
      if (!cec) break;
      if (cec == beast::error::timeout || cec == asio::error::operation_aborted) break;
      error_code closed;
      lowest.socket().close(closed);
    }
    if (cec) co_return Sprintf("dial tcp %s: %s", target(), cec.message());
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    socket().set_option(asio::socket_base::keep_alive(true), ignored);
    int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(x_->transport.keepAlive).count());
    if (secs > 0) {
      ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      lowest.expires_after(x_->transport.tlsHandshakeTimeout);
      auto [hec] = co_await stream_.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
      if (hec) co_return Sprintf("tls handshake with %s: %s", target(), hec.message());
    }
    if (x_->trace) {
      error_code ignore;
      auto local = socket().local_endpoint(ignore);
      x_->Trace("Got conn: {Local:%s:%d Reused:false WasIdle:false IdleTime:0s}", local.address().to_string(),
                local.port());
    }
    co_return "";
  }

  // Starts one connect attempt. A nearby worker has usually answered the
  // handshake by the time connect returns, so the socket's state is looked at
  // first: that saves the wait for writability (an epoll change, a wake-up, a
  // poll and an error query) on every exchange. waiting says whether the
  // attempt is still under way (see awaitConnect); a plain call, so the
  // common case costs no coroutine frame.
  error_code startConnect(const tcp::endpoint& ep, bool& waiting) {
    waiting = false;
    auto& sock = socket();
    error_code ec;
    if (sock.is_open()) sock.close(ec);
    sock.open(ep.protocol(), ec);
    if (!ec) sock.non_blocking(true, ec);
    if (ec) return ec;
    const int fd = sock.native_handle();
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return error_code();
    if (errno != EINPROGRESS) return error_code(errno, asio::error::get_system_category());
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED) {
      return error_code();
    }
    waiting = true;
    return error_code();
  }

  // Waits until the attempt startConnect began is over, or deadline.
  awaitable<error_code> awaitConnect(Clock::time_point deadline) {
    auto& sock = socket();
    const int fd = sock.native_handle();
    if (Clock::now() >= deadline) co_return beast::error::timeout;
    struct Wait {
      bool over = false;
      bool timedOut = false;
    };
    auto wait = std::make_shared<Wait>();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    // Holds the session, and looks whether the wait is over, since a timer
    // that fired just as the connect ended still runs after it.
    timer.async_wait([self = this->shared_from_this(), wait](error_code e) {
      if (e || wait->over) return;
      wait->timedOut = true;
      error_code ignored;
      self->socket().cancel(ignored);
    });
    auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, asio::as_tuple(use_awaitable));
    wait->over = true;
    timer.cancel();
    if (wait->timedOut) co_return beast::error::timeout;
    if (wec) co_return wec;
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) co_return error_code(soError, asio::error::get_system_category());
    co_return error_code();
  }

  awaitable<error_code> upWrite(std::string_view data) {
    arm();
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data), asio::as_tuple(use_awaitable));
    co_return ec;
  }

  // The completion of a client read, resumed through a post on the
  // coroutine's own executor: a read served from the read-ahead completes
  // inside the initiation, where the coroutine must not resume yet. The
  // handler alone fits inside the function object.
  template <class Handler>
  static http::Conn::Done resumer(Handler handler) {
    return [h = std::move(handler)](io::IOResult r) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    };
  }

  awaitable<io::IOResult> clientRead(std::span<char> buf) {
    auto init = [conn = conn_.get(), buf, d = deadline()](auto handler) {
      conn->AsyncRead(buf, d, resumer(std::move(handler)));
    };
    io::IOResult r = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(io::IOResult)>(init, use_awaitable);
    co_return r;
  }

  // Sends what was gathered; false when the client is gone.
  awaitable<bool> flush(std::string& pending) {
    if (pending.empty()) co_return true;
    io::IOResult r = co_await writeToClient(pending);
    pending.clear();
    if (!r) {
      clientGone_ = true;
    } else {
      x_->outcome.Bytes += static_cast<int64_t>(pendingBody_);
    }
    pendingBody_ = 0;
    co_return static_cast<bool>(r);
  }

  awaitable<bool> clientWrite(std::string_view data) {
    io::IOResult r = co_await writeToClient(data);
    if (!r) clientGone_ = true;
    co_return static_cast<bool>(r);
  }

  // The write itself, awaited by the two above without a frame between. A
  // write never completes inside AsyncWrite: its completion resumes the
  // coroutine at once, without a post.
  awaitable<io::IOResult> writeToClient(std::string_view data) {
    auto init = [conn = conn_.get(), data, d = deadline()](auto handler) {
      conn->AsyncWrite(data, d, [h = std::move(handler)](io::IOResult r) mutable { std::move(h)(std::move(r)); });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(io::IOResult)>(init, use_awaitable);
  }

  // Sends the request body while the answer is read, so a worker that
  // answers before it has read everything is not blocked.
  void startPump() {
    if (x_->body == BodyKind::None) {
      pumped_ = true;
      x_->Trace("Wrote request: {Err:<nil>}");
      return;
    }
    auto self = this->shared_from_this();
    pumpRunning_ = true;
    asio::co_spawn(stream_.get_executor(), pumpBody(self), [self](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          self->x_->logger->Errorf("proxy: request body copy failed: %s", ex.what());
        }
      }
    });
  }

  void pumpEnded() {
    if (pumped_) x_->Trace("Wrote request: {Err:<nil>}");
    pumpRunning_ = false;
    pumpDone_.cancel();
  }

  // The first parameter keeps the session alive while the frame runs.
  awaitable<void> pumpBody(std::shared_ptr<Session> /*keep*/) {
    struct Ended {
      Session* s;
      ~Ended() { s->pumpEnded(); }
    } ended{this};
    if (x_->expectContinue) {
      std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      bool ok = co_await clientWrite(interim);
      if (!ok) co_return;
    }
    std::array<char, kBufferSize> in;
    if (x_->body == BodyKind::Length) {
      int64_t left = x_->length;
      while (left > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(left, in.size()));
        std::span<char> into(in.data(), want);
        auto rd = co_await clientRead(into);
        if (!rd) {
          clientGone_ = true;
          cancelUpstream();
          co_return;
        }
        std::string_view got(in.data(), rd.n);
        error_code ec = co_await upWrite(got);
        if (ec) co_return;
        left -= static_cast<int64_t>(rd.n);
      }
      pumped_ = true;
      co_return;
    }
    // A chunked body is decoded and sent on re-chunked: the parser finds its
    // end, so nothing of a following request is taken.
    http::internal::BoundedRequestParser<bhttp::buffer_body, std::allocator<char>> p;
    p.body_limit(boost::none);
    p.eager(true);
    error_code ec;
    std::string_view fake = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    p.put(asio::buffer(fake.data(), fake.size()), ec);
    std::array<char, kBufferSize> out;
    std::string pending;
    while (!p.is_done()) {
      p.get().body().data = out.data();
      p.get().body().size = out.size();
      size_t used = pending.empty() ? 0 : p.put(asio::buffer(pending), ec);
      if (pending.empty()) ec = bhttp::error::need_more;
      pending.erase(0, used);
      if ((ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) ||
          pending.size() > kMaxChunkFramingBytes) {
        // A malformed body: the connection cannot be trusted past it.
        clientGone_ = true;
        cancelUpstream();
        co_return;
      }
      size_t n = out.size() - p.get().body().size;
      if (n > 0) {
        std::string frame = Sprintf("%x\r\n", n);
        frame.append(out.data(), n);
        frame += "\r\n";
        error_code wec = co_await upWrite(frame);
        if (wec) co_return;
      }
      if (p.is_done()) break;
      if (ec == bhttp::error::need_more || (used == 0 && n == 0)) {
        std::span<char> into(in.data(), in.size());
        auto rd = co_await clientRead(into);
        if (!rd) {
          clientGone_ = true;
          cancelUpstream();
          co_return;
        }
        pending.append(in.data(), rd.n);
      }
    }
    if (!pending.empty()) leftover_ = true;
    std::string_view last = "0\r\n\r\n";
    error_code lec = co_await upWrite(last);
    if (lec) co_return;
    pumped_ = true;
  }

  void cancelUpstream() {
    error_code ignored;
    socket().cancel(ignored);
    beast::get_lowest_layer(stream_).close();
  }

  // Ends the exchange; a client body left unread closes the connection.
  awaitable<bool> finish(bool reuse) {
    if (pumpRunning_) {
      cancelUpstream();
      conn_->Close();
      reuse = false;
    }
    while (pumpRunning_) co_await pumpDone_.async_wait(asio::as_tuple(use_awaitable));
    beast::get_lowest_layer(stream_).close();
    co_return reuse && pumped_ && !leftover_ && !clientGone_;
  }

  awaitable<bool> fail(const std::string& err) {
    if (!clientGone_) {
      x_->transport.logger->Errorf("error performing HTTP request %s: %s", x_->outgoingURL.String(), err);
      x_->logger->Errorf("http: proxy error: %v", err);
    }
    bool r = co_await badGateway();
    co_return r;
  }

  // Answers 502 unless the client body is still being sent, which cannot be
  // stopped but by closing.
  awaitable<bool> badGateway() {
    if (pumpRunning_) {
      conn_->Close();
      while (pumpRunning_) co_await pumpDone_.async_wait(asio::as_tuple(use_awaitable));
      co_return false;
    }
    bool keep = x_->clientKeepAlive && pumped_ && !leftover_ && !clientGone_;
    x_->outcome.Status = 502;
    std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n";
    if (!keep) reply += "Connection: close\r\n";
    reply += "\r\n";
    bool ok = co_await clientWrite(reply);
    if (!ok) keep = false;
    bool r = co_await finish(keep);
    co_return r;
  }

  // After a switch both sides talk freely; the first to stop ends both.
  awaitable<bool> tunnel() {
    while (pumpRunning_) co_await pumpDone_.async_wait(asio::as_tuple(use_awaitable));
    auto self = this->shared_from_this();
    auto ex = stream_.get_executor();
    auto left = std::make_shared<int>(2);
    auto both = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
    auto end = [self, left, both](std::exception_ptr) {
      self->cancelUpstream();
      self->conn_->Close();
      if (--*left == 0) both->cancel();
    };
    // Bytes the worker sent right behind its head come first.
    std::string ahead = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    asio::co_spawn(ex, upToClient(self, std::move(ahead)), end);
    asio::co_spawn(ex, clientToUp(self), end);
    while (*left > 0) co_await both->async_wait(asio::as_tuple(use_awaitable));
    co_return false;
  }

  awaitable<void> upToClient(std::shared_ptr<Session> /*keep*/, std::string ahead) {
    if (!ahead.empty()) {
      std::string_view first = ahead;
      bool ok = co_await clientWrite(first);
      if (!ok) co_return;
      x_->outcome.Bytes += static_cast<int64_t>(ahead.size());
    }
    std::array<char, kBufferSize> b;
    for (;;) {
      arm();
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(b), asio::as_tuple(use_awaitable));
      if (n > 0) {
        std::string_view data(b.data(), n);
        bool ok = co_await clientWrite(data);
        if (!ok) co_return;
        x_->outcome.Bytes += static_cast<int64_t>(n);
      }
      if (ec) co_return;
    }
  }

  awaitable<void> clientToUp(std::shared_ptr<Session> /*keep*/) {
    std::array<char, kBufferSize> b;
    for (;;) {
      std::span<char> into(b.data(), b.size());
      auto rd = co_await clientRead(into);
      if (rd.n > 0) {
        std::string_view data(b.data(), rd.n);
        error_code ec = co_await upWrite(data);
        if (ec) co_return;
      }
      if (!rd) co_return;
    }
  }

  std::shared_ptr<Exchange> x_;
  std::shared_ptr<http::Conn> conn_;
  Stream stream_;
  beast::flat_buffer buf_;
  size_t pendingBody_ = 0;  // body bytes in the answer gathered but not yet flushed
  http::internal::FieldArena fields_;
  asio::steady_timer pumpDone_;
  bool pumpRunning_ = false;
  bool pumped_ = false;
  bool leftover_ = false;
  bool clientGone_ = false;
};

// Bad trust settings show up as a failed handshake, logged with the 502.
std::shared_ptr<ssl::context> clientContext(const TLSClientConfig& cfg) {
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

void report(const Exchange& x) {
  if (!x.report) return;
  x.report->Status = x.outcome.Status;
  x.report->Bytes = x.outcome.Bytes;
}

template <class Stream>
void launch(std::shared_ptr<Session<Stream>> s, asio::any_io_executor ex, std::shared_ptr<Exchange> x,
            std::shared_ptr<http::Conn> conn, std::function<void(bool)> done) {
  asio::co_spawn(ex, s->Run(s), [x, conn, done](std::exception_ptr e, bool reuse) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        x->logger->Errorf("proxy: exchange with %s failed: %s", x->outgoingURL.String(), ex.what());
      }
      reuse = false;
    }
    report(*x);
    done(reuse);
    // A pool round trip per request only for callers that need one.
    x->outcome.Blocking = [conn](std::function<void()> work) { conn->RunBlocking(std::move(work), nullptr); };
    x->finished.Run(x->outcome);
  });
}

void start(std::shared_ptr<Exchange> x, std::shared_ptr<http::Conn> conn, std::function<void(bool)> done) {
  auto ex = http::internal::IOExecutorOf(*conn);
  if (!ex) {
    x->logger->Errorf("proxy: connection of %s cannot be proxied", conn->Req().RemoteAddr);
    report(*x);
    done(false);
    x->finished.Run(x->outcome);
    return;
  }
  if (!x->tls) {
    auto s = std::make_shared<Session<beast::tcp_stream>>(x, conn, *ex);
    launch(s, *ex, x, conn, std::move(done));
    return;
  }
  const TLSClientConfig cfg = x->transport.tls.value_or(TLSClientConfig{});
  auto ctx = clientContext(cfg);
  using TLSStream = beast::ssl_stream<beast::tcp_stream>;
  auto s = std::make_shared<Session<TLSStream>>(x, conn, *ex, *ctx);
  TLSStream& stream = s->stream();
  std::string name = cfg.serverName.empty() ? x->host : cfg.serverName;
  SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
  if (!cfg.insecureSkipVerify) stream.set_verify_callback(ssl::host_name_verification(name));
  // The context must outlive the stream that points at it.
  launch(s, *ex, x, conn, [done = std::move(done), ctx](bool reuse) { done(reuse); });
}

class reverseProxy final : public ReverseProxy, public std::enable_shared_from_this<reverseProxy> {
 public:
  reverseProxy(std::shared_ptr<zqlog::Logger> logger, Director director, Transport transport)
      : logger_(std::move(logger)), director_(std::move(director)), transport_(std::move(transport)) {}

  void Serve(http::ResponseWriter& w, http::Request& r, std::function<void(const Outcome&)> finished) override {
    auto x = std::make_shared<Exchange>(std::move(finished));
    x->logger = logger_;
    x->transport = transport_;
    if (const auto* t = r.Ctx.Value(kTraceKey)) x->trace = *t;
    if (const auto* rep = r.Ctx.Value(http::kTakeOverReport)) x->report = *rep;
    if (!x->transport.logger) x->transport.logger = logger_;

    OutgoingRequest out{r.Method, r.URL, r.Host, r.Header.Clone()};
    bool upgrade = hasToken(r.Header, "Connection", "upgrade") && r.Header.Has("Upgrade");
    std::string upgradeTo = r.Header.Get("Upgrade");
    if (director_) director_(out);
    x->tls = out.URL.Scheme == "https";
    x->host = out.URL.Hostname();
    x->port = out.URL.Port();
    if (x->port.empty()) x->port = x->tls ? "443" : "80";
    x->upgrade = upgrade;
    x->headRequest = r.Method == "HEAD";
    x->clientHTTP10 = r.Proto == "HTTP/1.0";
    x->clientKeepAlive = x->clientHTTP10 ? hasToken(r.Header, "Connection", "keep-alive")
                                         : !hasToken(r.Header, "Connection", "close");
    x->expectContinue = !x->clientHTTP10 && equalFold(r.Header.Get("Expect"), "100-continue");
    if (r.ContentLength < 0) {
      x->body = BodyKind::Chunked;
    } else if (r.ContentLength > 0) {
      x->body = BodyKind::Length;
      x->length = r.ContentLength;
    }
    if (x->body == BodyKind::None) x->expectContinue = false;

    util::Header& h = out.Header;
    removeHopHeaders(h);
    // The proxy answers the client's expectation itself.
    h.Del("Expect");
    h.Del("Content-Length");
    h.Del("Host");
    if (auto client = clientHost(r.RemoteAddr); !client.empty()) {
      auto prior = h.Values("X-Forwarded-For");
      std::string value = prior.empty() ? client : join(prior, ", ") + ", " + client;
      h.Set("X-Forwarded-For", std::move(value));
    }
    const std::string uri = out.URL.RequestURI();
    const std::string& hostValue = out.Host.empty() ? out.URL.Host : out.Host;
    // Sized once: the head is built without growing.
    std::string head;
    head.reserve(out.Method.size() + uri.size() + hostValue.size() + headerBytes(h) + upgradeTo.size() + 128);
    head.append(out.Method).append(" ").append(uri).append(" HTTP/1.1\r\nHost: ").append(hostValue).append("\r\n");
    for (const auto& [name, values] : h) {
      for (const auto& v : values) {
        // An empty User-Agent means "send none", not the client's default.
        if (name == "User-Agent" && v.empty()) continue;
        if (safeValue(v)) head.append(name).append(": ").append(v).append("\r\n");
      }
    }
    if (x->body == BodyKind::Length) {
      head.append("Content-Length: ").append(std::to_string(x->length)).append("\r\n");
    } else if (x->body == BodyKind::Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (out.Method == "POST" || out.Method == "PUT" || out.Method == "PATCH") {
      head += "Content-Length: 0\r\n";
    }
    if (upgrade && safeValue(upgradeTo)) {
      head.append("Connection: Upgrade\r\nUpgrade: ").append(upgradeTo).append("\r\n");
    } else {
      x->upgrade = false;
      head += "Connection: close\r\n";
    }
    head += "\r\n";
    x->head = std::move(head);
    x->outgoingURL = std::move(out.URL);

    w.TakeOver([x](std::shared_ptr<http::Conn> conn, std::function<void(bool)> done) {
      start(x, std::move(conn), std::move(done));
    });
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

Transport NewTransport(std::shared_ptr<zqlog::Logger> lgr, std::chrono::nanoseconds rwTimeout,
                       std::optional<TLSClientConfig> tlsClientConfig) {
  Transport t;
  t.logger = std::move(lgr);
  t.rwTimeout = rwTimeout;
  t.tls = std::move(tlsClientConfig);
  return t;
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

}  // namespace halyard::proxy
