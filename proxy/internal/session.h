// The proxied exchange with a worker over either stream type: connect, the
// request head and body out, the answer relayed back, a switched protocol
// tunnelled. The class lives here; its large coroutines are defined in the
// session_*.h headers and compiled once per stream type by the units beside
// reverse_proxy.cpp, so that no unit holds them all. Included only by those
// units: it brings in Beast.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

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
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <set>

#include "http/conn.h"
#include "http/internal/bounded_parser.h"
#include "http/internal/adopt_socket.h"
#include "http/internal/conn_executor.h"
#include "http/internal/field_arena.h"
#include "proxy/internal/blank_streams.h"
#include "proxy/internal/block_cache.h"
#include "proxy/reverse_proxy.h"
#include "util/fmt.h"
#include "util/recent_keys.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::proxy::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;
// Literals as views: appending one costs no length count at run time.
using namespace std::string_view_literals;

// Bodies move through one buffer of this size per direction; tunnels through
// one per thread (see relayRoom), a TLS side through one of its own.
inline constexpr size_t kBufferSize = 32 * 1024;
inline constexpr uint32_t kMaxResponseHeadBytes = 1 << 20;
// The worker's answer is first read into this much room: an empty buffer
// reads 512 bytes, which splits most JSON answers into two reads and two
// writes to the client.
inline constexpr size_t kFirstReadBytes = 16 * 1024;
// A chunk size line or a trailer section of a client body longer than this is
// refused: they are held whole until they end.
inline constexpr size_t kMaxChunkFramingBytes = 1 << 20;

inline std::string errText(const error_code& ec) { return ec ? ec.message() : "<nil>"; }

// The worker's answer as Beast parses it, its head's fields kept as a list
// in the order they came instead of in Beast's map of them: the head is
// read once, in order, and looked up by a name or two, so the map's sorted
// insert of every field was work no one used. Each field is copied into
// the message's arena (Beast hands a folded value over in room of its own
// that lasts only for the call), bound in size as the listeners' parser
// bounds it. Trailer fields are checked and dropped: nothing reads them
// once the head is sent.
class AnswerParser final : public bhttp::parser<false, bhttp::buffer_body, http::internal::FieldAllocator> {
  using Base = bhttp::parser<false, bhttp::buffer_body, http::internal::FieldAllocator>;

 public:
  struct Field {
    bhttp::field code;
    std::string_view name;
    std::string_view value;
  };
  using Fields = boost::container::small_vector<Field, 16>;

  using Base::Base;

  const Fields& HeadFields() const { return fields_; }
  // The first value of the field, empty without one.
  std::string_view Value(bhttp::field code) const {
    for (const Field& f : fields_) {
      if (f.code == code) return f.value;
    }
    return {};
  }

 private:
  void on_field_impl(bhttp::field code, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() > http::internal::kMaxFieldBytes || value.size() > http::internal::kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (this->is_header_done()) return;
    char* room = this->get().get_allocator().allocate(name.size() + value.size());
    std::memcpy(room, name.data(), name.size());
    std::memcpy(room + name.size(), value.data(), value.size());
    fields_.push_back({code, std::string_view(room, name.size()), std::string_view(room + name.size(), value.size())});
  }

  Fields fields_;
};

// ASCII case folding, as header names and tokens compare; inline, where
// std::tolower is a call per byte.
[[gnu::always_inline]] inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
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
void forEachToken(const util::Header& h, util::HeaderName name, F f) {
  for (const auto& v : h.Values(name)) {
    if (!eachToken(v, f)) return;
  }
}

// Names settled when the program is compiled: each request and each
// answer removes every one of them.
inline constexpr std::array<util::HeaderName, 9> kHopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// Removes the hop-by-hop headers and those the Connection header names.
inline void removeHopHeaders(util::Header& h) {
  // The tokens are views into the Connection values: that header itself
  // goes last, with the standard ones, and erasing others leaves it alone.
  forEachToken(h, "Connection", [&](std::string_view t) {
    if (!equalFold(t, "Connection")) h.Del(t);
    return true;
  });
  for (const auto& name : kHopHeaders) h.Del(name);
}

// The names a Connection header lists, gathered once for all the fields
// judged against them: each field is then compared with these few tokens
// only, instead of a fresh scan of the header per field. eachValue(f) calls
// f with each of the header's values until f returns false; a header that
// names more than fit is scanned again, through it, per field.
class ConnectionTokens {
 public:
  template <class EachValue>
  explicit ConnectionTokens(const EachValue& eachValue) {
    auto keep = [this](std::string_view t) {
      if (n_ == tokens_.size()) {
        overflow_ = true;
        return false;
      }
      tokens_[n_++] = t;
      return true;
    };
    eachValue([&](std::string_view v) { return eachToken(v, keep); });
  }

  // Whether the header names nothing at all.
  bool Empty() const { return n_ == 0 && !overflow_; }

  template <class EachValue>
  bool Names(const EachValue& eachValue, std::string_view name) const {
    for (size_t i = 0; i < n_; i++) {
      if (equalFold(tokens_[i], name)) return true;
    }
    if (!overflow_) return false;
    bool found = false;
    auto same = [&](std::string_view t) {
      found = equalFold(t, name);
      return !found;
    };
    eachValue([&](std::string_view v) { return eachToken(v, same); });
    return found;
  }

 private:
  std::array<std::string_view, 8> tokens_;
  size_t n_ = 0;
  bool overflow_ = false;
};

// Whether an answer's field is hop-by-hop: a standard one, told by the code
// the parser gave it (it knows each of them, in any case, so no other field
// can bear one of their names), or one the Connection header names.
template <class EachValue>
bool hopByHopField(bhttp::field code, std::string_view name, const ConnectionTokens& named,
                   const EachValue& connectionValues) {
  switch (code) {
    case bhttp::field::connection:
    case bhttp::field::proxy_connection:
    case bhttp::field::keep_alive:
    case bhttp::field::proxy_authenticate:
    case bhttp::field::proxy_authorization:
    case bhttp::field::te:
    case bhttp::field::trailer:
    case bhttp::field::transfer_encoding:
    case bhttp::field::upgrade:
      return true;
    default:
      break;
  }
  return named.Names(connectionValues, name);
}

// Whether an answer's field stays out as allow says: an
// Access-Control-Allow-* field, whatever its case, that it does not let
// through.
inline bool withheldAllowField(AllowFields allow, std::string_view name) {
  constexpr std::string_view prefix = "access-control-allow-";
  if (allow == AllowFields::kAll || name.size() <= prefix.size() || !equalFold(name.substr(0, prefix.size()), prefix)) {
    return false;
  }
  return allow == AllowFields::kNone || equalFold(name.substr(prefix.size()), "credentials");
}

// Two scans of the whole value: find_first_of searches the set once per byte.
inline bool safeValue(std::string_view v) {
  return v.find('\n') == std::string_view::npos && v.find('\r') == std::string_view::npos;
}

// Appends the canonical form of a field name, as
// util::AppendCanonicalMIMEHeaderKey writes it. A thread's exchanges carry
// the same few names over and over (the handler's own fields, a worker's
// Content-Type and Content-Length): the last forms made are kept by the
// bytes they were made from, and a name seen before costs a compare instead
// of a pass that cases every byte.
inline void appendCanonicalName(std::string& to, std::string_view name) {
  constexpr size_t kLongestKept = 48;
  thread_local util::RecentKeys<std::string, std::string, 16> kept;
  if (const std::string* canonical = kept.Find(name)) {
    to.append(*canonical);
    return;
  }
  const size_t at = to.size();
  util::AppendCanonicalMIMEHeaderKey(to, name);
  if (name.size() <= kLongestKept) kept.Put(std::string(name), to.substr(at));
}

// Appends the canonical form of a field name the parser knew by its code:
// the name is that code's name in some case, and its canonical form depends
// on nothing else, so each code's is made once. Others go as above.
inline void appendCanonicalName(std::string& to, bhttp::field code, std::string_view name) {
  constexpr size_t kCodes = static_cast<size_t>(bhttp::field::xref) + 1;
  static const std::array<std::string, kCodes> forms = [] {
    std::array<std::string, kCodes> t;
    for (size_t i = 1; i < kCodes; i++) {
      const auto known = bhttp::to_string(static_cast<bhttp::field>(i));
      util::AppendCanonicalMIMEHeaderKey(t[i], std::string_view(known.data(), known.size()));
    }
    return t;
  }();
  const auto i = static_cast<size_t>(code);
  if (i == 0 || i >= kCodes) {
    appendCanonicalName(to, name);
    return;
  }
  to.append(forms[i]);
}

// Calls f(name, value) for each line of an exchange's preset.
template <class F>
void forEachPreset(std::string_view preset, F f) {
  while (!preset.empty()) {
    const size_t colon = preset.find(':');
    const size_t end = preset.find("\r\n", colon);
    f(preset.substr(0, colon), preset.substr(colon + 2, end - colon - 2));
    preset.remove_prefix(end + 2);
  }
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
  // The request as the director left it: its URL is spelt out only for
  // a log line.
  OutgoingRequest out;
  std::string head;
  // The answer's fields the handler set before the hand-over ("Name:
  // value\r\n" each, canonical names), sent with every answer the client
  // gets; see presetLines.
  std::string preset;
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
  // Which of the worker's Access-Control-Allow-* fields reach the client.
  AllowFields allowFields = AllowFields::kAll;
  FinishOnce finished;
  Outcome outcome;
  std::shared_ptr<http::TakeOverReport> report;  // null when nobody asked
  std::shared_ptr<const std::string> replacedBody;  // sent in place of the client's
  std::shared_ptr<const zqlog::DebugLogger> trace;  // null when not traced

  template <class... Args>
  void Trace(std::string_view format, const Args&... args) const {
    if (trace) trace->Debugf(format, args...);
  }
};

// The name a worker's Set-Cookie value sets when it is one of the server's
// own cookies (those the request sanitizer keeps from content, "-legacy"
// copies included), which content may never set in the browser: it could
// end the viewer's device token or plant a session of its choosing; empty
// otherwise. The name is the text before the first "=", without the spaces
// a browser trims.
std::string_view ownCookieSet(std::string_view setCookie);
// Says in x's log, once per content item, that its answers set the
// server's own cookie name and that they are dropped.
void droppedOwnCookie(const Exchange& x, std::string_view name);

inline std::string_view reasonOf(unsigned status, std::string_view given) {
  if (!given.empty()) return given;
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string_view(r.data(), r.size());
}

// A chunk's size line, as "%x\r\n" would print it, without a string of its own.
inline void appendChunkSize(std::string& to, size_t n) {
  char digits[2 * sizeof(size_t)];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
  to.append(digits, end).append("\r\n");
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // The stream is built in place from streamArgs: moving a beast stream
  // allocates a new state block for it.
  template <class... StreamArgs>
  Session(std::shared_ptr<Exchange> x, std::shared_ptr<http::Conn> conn, StreamArgs&&... streamArgs)
      : x_(std::move(x)), conn_(std::move(conn)), stream_(std::forward<StreamArgs>(streamArgs)...) {}
  // A plain stream is taken from the thread's blank one (see BlankStreams),
  // straight into place.
  struct FromBlank {
    const asio::any_io_executor& ex;
  };
  Session(std::shared_ptr<Exchange> x, std::shared_ptr<http::Conn> conn, FromBlank from)
    requires std::is_same_v<Stream, beast::tcp_stream>
      : x_(std::move(x)), conn_(std::move(conn)), stream_(BlankStreams::Take(from.ex)) {}

  Stream& stream() { return stream_; }

  // The whole exchange; the result says whether the client connection may
  // serve another request.
  awaitable<bool> Run(std::shared_ptr<Session> /*keep*/);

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

  // The head of the parsed answer for the client, its fields (without the
  // hop-by-hop ones) kept in the outcome; a plain call, whose locals take
  // no room in Run's frame.
  std::string clientHead(unsigned status, bool switching, bool chunkedOut, bool reuse);

  awaitable<std::string> connect();
  // The connection to transport.unixSocket; the error text, or "".
  std::string connectUnix();

  // Starts one connect attempt. A nearby worker has usually answered the
  // handshake by the time connect returns, so the socket's state is looked at
  // first: that saves the wait for writability (an epoll change, a wake-up, a
  // poll and an error query) on every exchange. waiting says whether the
  // attempt is still under way (see awaitConnect); a plain call, so the
  // common case costs no coroutine frame.
  error_code startConnect(const tcp::endpoint& ep, bool& waiting);

  // Waits until the attempt startConnect began is over, or deadline.
  awaitable<error_code> awaitConnect(Clock::time_point deadline);

  // The client's body when it came whole with the head (or the body that
  // replaces it): it then leaves in the head's write, and no pump runs.
  void takeBodyAhead() {
    if (x_->body != BodyKind::Length) return;
    if (x_->replacedBody) {
      bodyAhead_ = *x_->replacedBody;
      return;
    }
    if (x_->expectContinue) return;
    const std::string_view ahead = conn_->Buffered();
    const auto length = static_cast<size_t>(x_->length);
    if (ahead.size() < length) return;
    bodyAhead_ = ahead.substr(0, length);
    bodyFromClient_ = true;
  }

  // Offers the head, and bodyAhead_ after it in the same gathered write,
  // to the worker's socket without waiting: a plain stream with room in its
  // send buffer, as a fresh connection has, takes them whole in one system
  // call, and the asynchronous write (a queued completion, a timer armed and
  // cancelled) is then not needed. What was taken adds to sent_; -1 with
  // errno set when nothing went (always for TLS; the write that follows
  // reports any error).
  ssize_t sendHead() {
    const std::string_view head = x_->head;
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(bodyAhead_.data()), bodyAhead_.size()}};
    const ssize_t n = offer(iov, bodyAhead_.empty() ? 1 : 2);
    if (n > 0) sent_ += static_cast<size_t>(n);
    return n;
  }

  // How much of data the worker's socket took at once, offered the same
  // way; 0 when nothing went.
  size_t sendNow(std::string_view data) {
    iovec iov{const_cast<char*>(data.data()), data.size()};
    const ssize_t n = offer(&iov, 1);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  ssize_t offer(iovec* iov, size_t count) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      return ::sendmsg(socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      errno = EAGAIN;
      return -1;
    }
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
    const size_t early = clientSendNow(pending);
    io::IOResult r{early, std::nullopt};
    if (early < pending.size()) {
      const std::string_view rest = std::string_view(pending).substr(early);
      r = co_await writeToClient(rest);
    }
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
    const size_t early = clientSendNow(data);
    io::IOResult r{early, std::nullopt};
    if (early < data.size()) {
      const std::string_view rest = data.substr(early);
      r = co_await writeToClient(rest);
    }
    if (!r) clientGone_ = true;
    co_return static_cast<bool>(r);
  }

  // What the client's socket took at once (http::Conn::TryWrite), while
  // nothing but these writes uses the client's stream: no request body is
  // being read from it and no tunnel runs.
  size_t clientSendNow(std::string_view data) {
    if ((x_->body != BodyKind::None && bodyAhead_.empty()) || x_->upgrade) return 0;
    return conn_->TryWrite(data);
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
    if (x_->body == BodyKind::None || !bodyAhead_.empty()) {
      pumped_ = true;
      x_->Trace("Wrote request: {Err:<nil>}");
      return;
    }
    auto self = this->shared_from_this();
    // Made only for a body: most exchanges have none to wait for.
    pumpDone_.emplace(stream_.get_executor());
    pumpDone_->expires_at(Clock::time_point::max());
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
    pumpDone_->cancel();
  }

  // The first parameter keeps the session alive while the frame runs.
  awaitable<void> pumpBody(std::shared_ptr<Session> /*keep*/);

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
    while (pumpRunning_) co_await pumpDone_->async_wait(asio::as_tuple(use_awaitable));
    closeUpstream();
    co_return reuse && pumped_ && !leftover_ && !clientGone_;
  }

  void closeUpstream() { beast::get_lowest_layer(stream_).close(); }

  // The worker's whole answer is in hand: its connection closes before the
  // client is written to, mostly before the worker's own close. On loopback
  // a close also runs the other end's part: ours, after the worker's, set
  // up the worker's TIME_WAIT and tore both sockets down, about 9% of a
  // proxied request's CPU; a close that comes first costs about three
  // fifths of that. A request body still being copied leaves the close to
  // finish.
  void answerInHand() {
    if (!pumpRunning_) closeUpstream();
  }

  awaitable<bool> fail(const std::string& err) {
    if (!clientGone_) {
      x_->transport.logger->Errorf("error performing HTTP request %s: %s", x_->out.URL.String(), err);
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
      while (pumpRunning_) co_await pumpDone_->async_wait(asio::as_tuple(use_awaitable));
      co_return false;
    }
    bool keep = x_->clientKeepAlive && pumped_ && !leftover_ && !clientGone_;
    x_->outcome.Status = 502;
    std::string reply = "HTTP/1.1 502 Bad Gateway\r\n";
    reply += x_->preset;
    reply += "Content-Length: 0\r\n"sv;
    if (!keep) reply += "Connection: close\r\n";
    reply += "\r\n";
    bool ok = co_await clientWrite(reply);
    if (!ok) keep = false;
    bool r = co_await finish(keep);
    co_return r;
  }

  // After a switch both sides talk freely; the first to stop ends both.
  awaitable<bool> tunnel();

  // Its two directions are chains of completions, not coroutines: an open
  // tunnel holds no frames of its own, only a pending read each way. Each
  // link keeps the session alive through self.
  void readUp(std::shared_ptr<Session> self);
  void toClient(std::shared_ptr<Session> self, std::string_view data, bool ended);
  void readClient(std::shared_ptr<Session> self);
  void toUp(std::shared_ptr<Session> self, std::string_view data, bool ended);
  // One direction is over: both sides are closed, and the tunnel ends with
  // the second.
  void relayEnded();

  std::shared_ptr<Exchange> x_;
  std::shared_ptr<http::Conn> conn_;
  Stream stream_;
  beast::basic_flat_buffer<CachedBlocks<char>> buf_;
  size_t pendingBody_ = 0;  // body bytes in the answer gathered but not yet flushed
  // The client's body sent with the head (see takeBodyAhead), and whether
  // it is still to be taken from the client's connection once sent.
  std::string_view bodyAhead_;
  bool bodyFromClient_ = false;
  size_t sent_ = 0;  // of the head and bodyAhead_
  // A block of its own, kept by the thread like the session's: a tunnel,
  // which may stay open for hours, lets it go with the parser.
  struct ArenaBlock {
    void operator()(http::internal::FieldArena* a) const {
      a->~FieldArena();
      BlockCache::Give(a, sizeof *a);
    }
  };
  std::unique_ptr<http::internal::FieldArena, ArenaBlock> fields_{
      new (BlockCache::Take(sizeof(http::internal::FieldArena))) http::internal::FieldArena()};
  // The answer's parser, here rather than in Run's frame: a frame that
  // small is kept by the I/O thread for the next exchange's. Its fields
  // live in fields_, which it must not outlive.
  std::optional<AnswerParser> parser_;
  std::optional<asio::steady_timer> pumpDone_;  // while a body is pumped
  bool pumpRunning_ = false;
  bool pumped_ = false;
  bool leftover_ = false;
  bool clientGone_ = false;
  // A tunnel's state: the first byte of each read (see relayRoom), what a
  // side did not take at once, room of a side's own (TLS), and the wait for
  // both directions to end.
  char upFirst_ = 0;
  char clientFirst_ = 0;
  std::string upRest_;
  std::string clientRest_;
  std::unique_ptr<char[]> upOwn_;
  std::unique_ptr<char[]> clientOwn_;
  std::optional<asio::steady_timer> relayDone_;
  int relaysLeft_ = 0;
};

using TCPStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace halyard::proxy::internal
