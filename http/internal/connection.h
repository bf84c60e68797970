// One connection of the listener, over any of its stream types: the
// exchanges of requests and responses, bodies read and streamed, take-over.
// Included only by the units that compile it for one stream type each.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <future>

#include <boost/beast/http.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/conn.h"
#include "http/internal/conn_executor.h"
#include "http/internal/field_arena.h"
#include "http/internal/hand_back.h"
#include "http/internal/hang_up_watch.h"
#include "http/internal/plain_head.h"
#include "http/internal/request_parser.h"
#include "http/internal/server_impl.h"
#include "util/blocking.h"
#include "util/fmt.h"
#include "util/mime_sniff.h"
#include "util/request_context.h"
#include "util/sync.h"

namespace halyard::http::internal {

// The most body room an exchange keeps for the connection's next one.
inline constexpr size_t kKeptBodyRoom = 16 << 10;

// One receive that does not wait, tried again when a signal cut it short:
// the bytes received, or -1 with errno (EAGAIN when nothing is there yet).
inline ssize_t recvNoWait(int fd, char* data, size_t size) {
  for (;;) {
    const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// One response under construction: filled by the handler (on the I/O thread
// or a pool thread), sent by the connection's coroutine. Streamed writes and
// body reads run on the connection's I/O thread while the handler's pool
// thread waits for them.
struct Exchange final : ResponseWriter {
  util::Header header;
  int status = 0;
  std::string buffered;
  bool flushed = false;     // switched to streaming
  bool headSent = false;    // status line and header are on the wire
  bool chunked = false;
  bool closes = false;      // the head told the client the connection ends
  bool writeFailed = false;
  bool headRequest = false;
  // A run on the I/O thread reached a step that needs a thread of its own:
  // what it wrote is dropped and the handler runs again on the pool.
  bool hop = false;
  std::optional<SteadyClock::time_point> hold;
  TakeOverHandler takeOver;
  // A run of the handler that asked to be run again, waiting for its wake.
  struct Requeued {
    std::atomic<bool> once{false};
    // A wake that comes while the run on the I/O thread that asked is still
    // under way (the hop: woken at once) is left here for the exchange, as
    // that run returns, instead of a post and a wait on a timer.
    enum : int { kOver, kRunning, kWokenEarly };
    std::atomic<int> phase{kOver};
    std::atomic<SteadyClock::rep> earlyNotBefore{0};
    bool woken = false;
    SteadyClock::time_point notBefore{};
    asio::steady_timer* timer = nullptr;
  };
  std::shared_ptr<Requeued> requeued;
  // The handler runs on the I/O thread (see Connection::serveHere).
  bool runningHere = false;
  asio::any_io_executor io;
  // Sends the head (when not yet sent) and then data, on the I/O thread; waits.
  std::function<io::IOResult(std::string_view data)> stream;

  util::Header& Header() override { return header; }
  void WriteHeader(int code) override {
    if (status == 0) status = code;
  }
  io::IOResult Write(std::string_view p) override {
    if (status == 0) status = 200;
    if (writeFailed) return {0, errors::New("write after a failed write")};
    if (file || reader) return {0, errors::New("write after the body was handed to the listener")};
    if (!flushed) {
      buffered.append(p);
      return {p.size(), std::nullopt};
    }
    if (p.empty()) return {};
    io::IOResult r = stream(p);
    if (!r) writeFailed = true;
    return r;
  }
  void Flush() override {
    if (status == 0) status = 200;
    if (flushed || writeFailed) return;
    // Streaming waits for each write: never on the I/O thread.
    if (util::InNonBlockingScope()) {
      hop = true;
      return;
    }
    flushed = true;
    std::string pending = std::move(buffered);
    buffered.clear();
    io::IOResult r = stream(pending);
    if (!r) writeFailed = true;
  }
  void HoldUntil(SteadyClock::time_point when) override { hold = when; }
  void TakeOver(TakeOverHandler handler) override { takeOver = std::move(handler); }
  Wake Requeue() override {
    if (headSent || flushed) return [](SteadyClock::time_point) {};
    auto state = std::make_shared<Requeued>();
    if (runningHere) state->phase.store(Requeued::kRunning, std::memory_order_relaxed);
    requeued = state;
    return [state, io = io](SteadyClock::time_point notBefore) {
      if (state->once.exchange(true)) return;
      state->earlyNotBefore.store(notBefore.time_since_epoch().count(), std::memory_order_relaxed);
      int running = Requeued::kRunning;
      if (state->phase.compare_exchange_strong(running, Requeued::kWokenEarly, std::memory_order_acq_rel)) return;
      // Every other field of state is touched on the connection's thread only.
      asio::post(io, [state, notBefore] {
        state->woken = true;
        state->notBefore = notBefore;
        if (state->timer) state->timer->cancel();
      });
    };
  }
  void SendFile(std::shared_ptr<void> keep, int fd, std::vector<FilePart> parts) override {
    if (status == 0) status = 200;
    if (flushed || file || reader) return;
    file = FileBody{std::move(keep), fd, std::move(parts)};
  }
  void SendReader(std::shared_ptr<io::Reader> r, int64_t length) override {
    if (status == 0) status = 200;
    if (flushed || file || reader) return;
    reader = std::move(r);
    readerLength = length;
  }

  struct FileBody {
    std::shared_ptr<void> keep;
    int fd = -1;
    std::vector<FilePart> parts;
  };
  std::optional<FileBody> file;
  std::shared_ptr<io::Reader> reader;
  int64_t readerLength = -1;

  // As a new one stands, but the header and the body keep their room for
  // the next answer; a large body's room is let go. The stream callback
  // stays: it names the same connection and exchange.
  void reset() {
    header.Clear();
    status = 0;
    if (buffered.capacity() > kKeptBodyRoom) std::string().swap(buffered);
    buffered.clear();
    flushed = headSent = chunked = writeFailed = headRequest = hop = runningHere = false;
    hold.reset();
    takeOver = nullptr;
    requeued.reset();
    file.reset();
    reader.reset();
    readerLength = -1;
  }
};

// Runs op on a connection's executor and waits for the result it reports;
// only for pool threads, never for the I/O threads themselves.
template <class Executor, class Op>
io::IOResult onExecutor(const Executor& ex, Op op) {
  std::promise<io::IOResult> done;
  auto result = done.get_future();
  asio::post(ex, [&] { op([&done](io::IOResult r) { done.set_value(std::move(r)); }); });
  return result.get();
}

// Header texts are checked a word at a time, the shortest byte by byte.
// With ones = 0x0101.. and highs = 0x8080.., (w - ones * n) & ~w & highs is
// nonzero exactly when a byte of w is below n (n at most 0x80): no byte
// borrows unless one is below n. A byte equal to c is a zero byte of
// w ^ (ones * c).
namespace words {
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;
inline uint64_t below(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighs; }
inline uint64_t equal(uint64_t w, char c) { return below(w ^ (kOnes * static_cast<unsigned char>(c)), 1); }
// hit of words that cover every byte of s, some twice, or-ed; s holds at
// least four bytes.
template <class Hit>
inline uint64_t over(std::string_view s, Hit hit) {
  auto load = [](const char* p, auto w) {
    std::memcpy(&w, p, sizeof w);
    return static_cast<uint64_t>(w);
  };
  const size_t n = s.size();
  if (n < 8) return hit(load(s.data(), uint32_t{}) | load(s.data() + n - 4, uint32_t{}) << 32);
  uint64_t any = 0;
  for (size_t i = 0; i + 8 < n; i += 8) any |= hit(load(s.data() + i, uint64_t{}));
  return any | hit(load(s.data() + n - 8, uint64_t{}));
}
}  // namespace words

// Copies text to to and returns its end. A head's pieces are short: loads
// and stores of their size, overlapping where the length is odd, cost less
// than a call to memcpy.
inline char* copyText(char* to, std::string_view text) {
  const char* from = text.data();
  const size_t n = text.size();
  auto move = [](char* d, const char* s, auto word) {
    std::memcpy(&word, s, sizeof word);
    std::memcpy(d, &word, sizeof word);
  };
  if (n >= 16) {
    struct Block {
      uint64_t a, b;
    };
    for (size_t i = 0; i + 16 < n; i += 16) move(to + i, from + i, Block{});
    move(to + n - 16, from + n - 16, Block{});
  } else if (n >= 8) {
    move(to, from, uint64_t{});
    move(to + n - 8, from + n - 8, uint64_t{});
  } else if (n >= 4) {
    move(to, from, uint32_t{});
    move(to + n - 4, from + n - 4, uint32_t{});
  } else {
    for (size_t i = 0; i < n; i++) to[i] = from[i];
  }
  return to + n;
}

// The cheap first tests for a byte that would split the head: up to CR in
// a value, up to a space or a colon in a name. A word they pass cannot
// split it; one they flag is checked exactly.
inline uint64_t mayBreakValue(uint64_t w) { return words::below(w, '\r' + 1); }
inline uint64_t mayBreakName(uint64_t w) { return words::below(w, ' ' + 1) | words::equal(w, ':'); }

// Whether a header value holds CR or LF. A control byte is looked for
// first: a value almost never holds one, and that test is cheaper.
inline bool breaksValue(std::string_view v) {
  auto exact = [](uint64_t w) { return words::equal(w, '\r') | words::equal(w, '\n'); };
  if (v.size() < 4) return v.find_first_of("\r\n") != std::string_view::npos;
  if (words::over(v, mayBreakValue) == 0) return false;
  return words::over(v, exact) != 0;
}

// Whether a header name holds CR, LF, ':' or a space; the same way.
inline bool breaksName(std::string_view name) {
  auto exact = [](uint64_t w) {
    return words::equal(w, '\r') | words::equal(w, '\n') | words::equal(w, ':') | words::equal(w, ' ');
  };
  if (name.size() < 4) return name.find_first_of("\r\n: ") != std::string_view::npos;
  if (words::over(name, mayBreakName) == 0) return false;
  return words::over(name, exact) != 0;
}

// Copies a header name (Name) or value to to and returns its end; seen
// becomes nonzero when the text fails mayBreakName or mayBreakValue, the
// first tests of breaksName and breaksValue. The test rides on the copy's
// loads, sixteen bytes a step where the processor has the instructions;
// only a text that fails it is checked exactly.
template <bool Name>
inline char* copyChecked(char* to, std::string_view text, uint64_t& seen) {
  const char* from = text.data();
  const size_t n = text.size();
  auto hit = [](uint64_t w) { return Name ? mayBreakName(w) : mayBreakValue(w); };
  auto load = [](const char* p, auto w) {
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  auto store = [](char* p, auto w) { std::memcpy(p, &w, sizeof w); };
  if (n >= 16) {
#if defined(__SSE2__)
    auto hit16 = [](__m128i x) {
      if constexpr (Name) {
        // Unsigned x <= c exactly where min(x, c) is x.
        return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(' ')), x),
                            _mm_cmpeq_epi8(x, _mm_set1_epi8(':')));
      } else {
        return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8('\r')), x);
      }
    };
    __m128i any = _mm_setzero_si128();
    for (size_t i = 0; i + 16 < n; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), x);
      any = _mm_or_si128(any, hit16(x));
    }
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), x);
    seen |= static_cast<uint64_t>(_mm_movemask_epi8(_mm_or_si128(any, hit16(x))));
#else
    uint64_t any = 0;
    for (size_t i = 0; i + 8 < n; i += 8) {
      const uint64_t w = load(from + i, uint64_t{});
      store(to + i, w);
      any |= hit(w);
    }
    const uint64_t w = load(from + n - 8, uint64_t{});
    store(to + n - 8, w);
    seen |= any | hit(w);
#endif
  } else if (n >= 8) {
    const uint64_t a = load(from, uint64_t{});
    const uint64_t b = load(from + n - 8, uint64_t{});
    store(to, a);
    store(to + n - 8, b);
    seen |= hit(a) | hit(b);
  } else if (n >= 4) {
    const uint32_t a = load(from, uint32_t{});
    const uint32_t b = load(from + n - 4, uint32_t{});
    store(to, a);
    store(to + n - 4, b);
    seen |= hit(a | static_cast<uint64_t>(b) << 32);
  } else {
    for (size_t i = 0; i < n; i++) {
      const auto c = static_cast<unsigned char>(from[i]);
      to[i] = from[i];
      if constexpr (Name) {
        seen |= static_cast<uint64_t>(c <= ' ' || c == ':');
      } else {
        seen |= static_cast<uint64_t>(c <= '\r');
      }
    }
  }
  return to + n;
}

// Writes the two bytes of text (a separator) at to; returns their end.
inline char* putTwo(char* to, const char (&text)[3]) {
  std::memcpy(to, text, 2);
  return to + 2;
}

// Sends what the socket takes at once of head and then body, without
// waiting, and drops it from them; false on a failed socket.
inline bool sendNow(int sock, std::string_view& head, std::string_view& body) {
  while (!head.empty() || !body.empty()) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = head.empty() ? iov + 1 : iov;
    msg.msg_iovlen = head.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return true;
    size_t sent = static_cast<size_t>(n);
    const size_t fromHead = std::min(sent, head.size());
    head.remove_prefix(fromHead);
    body.remove_prefix(sent - fromHead);
  }
  return true;
}

template <class Stream>
class Connection;


// The body of a request as the handler's thread reads it: what was read
// ahead first, then (for a body too large to read ahead) the rest from the
// connection, on demand.
template <class Stream>
class BodyReader final : public io::Reader {
 public:
  explicit BodyReader(Connection<Stream>* c) : c_(c) {}
  io::IOResult Read(std::span<char> buf) override;
  Connection<Stream>* c_;
  std::atomic<bool> closed{false};
  // Set on the I/O thread before the handler runs, read by its thread only
  // while it runs.
  std::string ahead;
  size_t at = 0;
  bool whole = false;  // ahead is the whole body

  // For the connection's next request; a large body's room is let go.
  void reset() {
    closed = false;
    if (ahead.capacity() > kKeptBodyRoom) std::string().swap(ahead);
    ahead.clear();
    at = 0;
    whole = false;
  }
};

template <class Stream>
class TakenConn;

template <class Stream>
class Connection final : public ConnBase, public std::enable_shared_from_this<Connection<Stream>> {
 public:
  using FieldAlloc = internal::FieldAllocator;
  using Parser = internal::RequestParser<bhttp::buffer_body, FieldAlloc>;

  Connection(std::shared_ptr<ServerImpl> srv, Stream stream, std::string remote, bool tls)
      : srv_(std::move(srv)), stream_(std::move(stream)), io_(ioContextOf(executor())),
        buffer_(srv_->limits_.maxHeadBytes + kBufferSlack), remote_(std::move(remote)), tls_(tls) {}

  void CloseIfIdle() override {
    auto self = this->shared_from_this();
    asio::post(executor(), [self] {
      if (self->idle_.load(std::memory_order_relaxed)) self->closeSocket();
    });
  }
  bool Idle() const override { return idle_.load(std::memory_order_relaxed); }
  int64_t HeadSince() const override { return headSince_.load(std::memory_order_relaxed); }
  void CloseIfHeadSince(int64_t since) override {
    auto self = this->shared_from_this();
    asio::post(executor(), [self, since] {
      if (self->headSince_.load(std::memory_order_relaxed) == since) self->closeSocket();
    });
  }
  int64_t BodyDue() const override { return bodyDue_.load(std::memory_order_relaxed); }
  void CloseIfBodyDue(int64_t due) override {
    auto self = this->shared_from_this();
    asio::post(executor(), [self, due] {
      if (self->bodyDue_.load(std::memory_order_relaxed) == due) self->closeSocket();
    });
  }
  void ForceClose() override {
    auto self = this->shared_from_this();
    asio::post(executor(), [self] {
      self->forced_ = true;
      if (self->parked_) self->parked_->cancel();
      self->closeSocket();
    });
  }

  auto executor() { return beast::get_lowest_layer(stream_).get_executor(); }
  Stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  Parser* parser() { return parser_ ? &*parser_ : nullptr; }
  void closeSocket() {
    error_code ec;
    beast::get_lowest_layer(stream_).socket().shutdown(asio::socket_base::shutdown_both, ec);
    beast::get_lowest_layer(stream_).socket().close(ec);
    // Its wait holds the connection.
    if (dueArmed_) dueTimer_.cancel();
  }
  void expiresAfter(std::chrono::milliseconds d) { beast::get_lowest_layer(stream_).expires_after(d); }
  const Limits& limits() const { return srv_->limits_; }
  ServerImpl& server() { return *srv_; }

  // Whole-connection coroutine: handshake, then one exchange after another.
  static awaitable<void> run(std::shared_ptr<Connection> self) {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream> &&
                  !std::is_same_v<Stream, beast::basic_stream<asio::local::stream_protocol>>) {
      self->expiresAfter(self->limits().head);
      auto [ec] = co_await self->stream_.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
      if (ec) co_return;
    }
    bool first = !self->moved_;
    for (;;) {
      if (self->buffer_.size() == 0) {
        // The first head counts from the accept; a later one from its
        // first bytes.
        if (!first) self->headSince_.store(0, std::memory_order_relaxed);
        self->idle_.store(true, std::memory_order_relaxed);
        if (self->srv_->Draining()) break;
        // Just after an answer the client cannot have sent its next request
        // yet: a read now would find nothing and cost a system call. The
        // other connections' work goes first.
        if (!first) co_await asio::post(self->io_, use_awaitable);
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
          if (!first) {
            if (asio::io_context* to = self->srv_->rt_->Rebalance()) {
              if (self->moveTo(*to)) co_return;
            }
          }
        }
        const auto limit = first ? self->limits().head : self->limits().idle;
        size_t n = 0;
        if constexpr (kPlain) {
          int got = self->readNow(n);
          if (got < 0) {
            self->dueIn(limit);
            got = co_await self->readWhenReady(n);
            self->due_ = SteadyClock::time_point::max();
          }
          if (got == 0) break;
        } else {
          self->dueIn(limit);
          auto [ec, got] = co_await self->readSome(self->buffer_.prepare(16384));
          self->due_ = SteadyClock::time_point::max();
          if (ec) break;
          n = got;
        }
        self->idle_.store(false, std::memory_order_relaxed);
        self->buffer_.commit(n);
      }
      self->headBegins();
      first = false;
      bool again = co_await self->exchange();
      if (!again || self->srv_->Draining()) break;
    }
    if (self->unread_) co_await self->lingeringClose();
    self->closeSocket();
  }

  // Hands the socket, between requests, to a connection of its own on to's
  // thread (see Runtime::Rebalance); false when it stays here. Nothing of
  // the next request has been read yet, so nothing else goes with it.
  bool moveTo(asio::io_context& to) {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    const int fd = ec ? -1 : socket.release(ec);
    if (ec) {
      srv_->rt_->Closed(to);
      return false;
    }
    beast::tcp_stream moved(to);
    moved.socket().assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      srv_->rt_->Closed(to);
      return true;
    }
    auto c = std::make_shared<Connection>(srv_, std::move(moved), std::move(remote_), tls_);
    c->slot = std::move(slot);
    c->moved_ = true;
    c->headSince_.store(0, std::memory_order_relaxed);
    spawn(std::move(c));
    return true;
  }

  // Serves c until it closes; its context counts it already.
  static void spawn(std::shared_ptr<Connection> c) {
    auto srv = c->srv_;
    if (!srv->Add(c)) {
      c->closeSocket();
      srv->rt_->Closed(c->io_.context());
      return;
    }
    auto ex = c->executor();
    asio::co_spawn(ex, run(c), [srv, c](std::exception_ptr e) {
      logException(e, "connection from " + c->remote_);
      c->closeSocket();
      srv->rt_->Closed(c->io_.context());
      srv->Remove(c);
    });
  }

  // One request and its response; whether the connection may go on.
  // Defined in connection_exchange.h: with it, a TLS stream's unit was a
  // long pole of the build.
  awaitable<bool> exchange();

  struct ExchangeAndBody;
  // The request's context, cancelled when the exchange ends or its client
  // leaves; its link and state serve the next request again once the last
  // one's are let go.
  void cancelWith(ExchangeAndBody& both) {
    auto [ctx, cancel] = cancels_.Next();
    req_->Ctx = ctx;
    both.cancel = std::move(cancel);
  }

  // One run of the handler; an exception ends it with a 500 when nothing
  // was sent yet.
  void serveOnce(Exchange& ex) {
    auto failed = [&ex] {
      ex.requeued.reset();
      if (!ex.headSent && !ex.flushed) {
        ex.status = 500;
        ex.buffered.clear();
        ex.header = util::Header();
        ex.file.reset();
        ex.reader.reset();
      }
    };
    try {
      srv_->handler_(ex, *req_);
    } catch (const std::exception& e) {
      zqlog::Errorf("http: panic serving %s: %s", remote_, e.what());
      failed();
    } catch (...) {
      zqlog::Errorf("http: panic serving %s by an unknown exception", remote_);
      failed();
    }
  }

  // The block of the last exchange, emptied, when nothing else holds it any
  // more; else a new one. Its answer's header and body room serve the next
  // answer (each sets the same dozen names), and the block costs no
  // allocation per request.
  std::shared_ptr<ExchangeAndBody> freshExchange() {
    if (util::SoleHolder(spare_)) {
      spare_->ex.reset();
      spare_->body.reset();
      // Its hold on the last request's context state goes: see cancelWith.
      spare_->cancel = CancelHandle();
    } else {
      spare_ = std::make_shared<ExchangeAndBody>(this);
    }
    return spare_;
  }

  // Empties the request as the exchange ends, as a fresh one would stand,
  // but its texts keep their room for the next request: refilling them
  // then costs no allocation for a target longer than a string holds
  // inline. A request a taken-over connection still holds stays as it is,
  // and the next exchange gets a new one.
  struct requestReset {
    std::shared_ptr<Request>& held;
    ~requestReset() {
      if (!util::SoleHolder(held)) {
        held = std::make_shared<Request>();
        return;
      }
      Request& r = *held;
      r.Method.clear();
      r.Target.clear();
      r.URL.Clear();
      r.Proto.clear();
      r.Host.clear();
      r.Header.Clear();
      r.RemoteAddr.clear();
      r.TLS = false;
      r.Ctx = Context::Background();
      r.ContentLength = 0;
      r.Received = {};
      r.Resume.reset();
      r.body.reset();
    }
  };

  // Gives the connection and the request to the exchange's take-over
  // handler, with what was read ahead as it came: the rest of a sized body,
  // or a chunked one's own bytes (read again in full). Null when the
  // handler failed.
  std::shared_ptr<TakenConn<Stream>> handOver(Exchange& ex, BodyReader<Stream>& body, bool sized, std::string& raw) {
    std::string replay = sized ? body.ahead.substr(std::min(body.at, body.ahead.size())) : std::move(raw);
    // The request is shared, not moved: its texts keep their room for the
    // connection's next one (see requestReset).
    std::shared_ptr<TakenConn<Stream>> conn = std::move(spareTaken_);
    if (conn) {
      conn->rebind(this->shared_from_this(), req_, std::move(replay));
    } else {
      conn = std::make_shared<TakenConn<Stream>>(this->shared_from_this(), req_, std::move(replay));
    }
    try {
      TakeOverHandler handler = std::move(ex.takeOver);
      handler(conn, [conn](bool again) { conn->End(again); });
    } catch (const std::exception& e) {
      zqlog::Errorf("http: take-over handler of %s failed: %s", remote_, e.what());
      return nullptr;
    }
    return conn;
  }

  // Keeps an ended take-over's connection for the next one once nothing
  // else holds it: its block and timer then cost nothing a request. It lets
  // go of this connection and the request, so that no cycle is left.
  void keepTaken(std::shared_ptr<TakenConn<Stream>> conn) {
    if (!util::SoleHolder(conn)) return;
    conn->release();
    spareTaken_ = std::move(conn);
  }

  // Waits until when, holding no thread: the answer's hold.
  awaitable<void> holdUntil(SteadyClock::time_point when) {
    asio::steady_timer t(io_, when);
    co_await t.async_wait(asio::as_tuple(use_awaitable));
  }

  // Reads the body into b.ahead until it is whole or, for a chunked one,
  // past the bound (the rest is then streamed); a chunked body's wire
  // bytes go to raw as well. 0 when done, else the status to answer with:
  // 400 for a malformed body, 408 for a late one, -1 to close at once.
  awaitable<int> readAhead(BodyReader<Stream>& b, std::string& raw, SteadyClock::time_point deadline);

  // More bytes into the read-ahead buffer under the body's time rules.
  awaitable<error_code> readMore(SteadyClock::time_point deadline);

  // Times the next body read: it ends by the credit left by the minimum
  // rate, the whole-body deadline or the progress limit, whichever is
  // first. A timer of its own cancels the read, where the stream's timer
  // would close the socket: a late body still gets its answer. Returns the
  // read's start.
  SteadyClock::time_point armBody(SteadyClock::time_point deadline = SteadyClock::time_point::max()) {
    const auto now = SteadyClock::now();
    bodyDue_.store((now + std::max(reserveCredit_, SteadyClock::duration::zero())).time_since_epoch().count(),
                   std::memory_order_relaxed);
    auto at = now + std::max(credit_, SteadyClock::duration::zero());
    at = std::min({at, deadline, now + std::chrono::duration_cast<SteadyClock::duration>(limits().progress)});
    beast::get_lowest_layer(stream_).expires_never();
    bodyTimedOut_ = false;
    bodyTimer_.expires_at(at);
    const uint64_t generation = ++bodyGeneration_;
    bodyTimer_.async_wait([self = this->shared_from_this(), generation](error_code e) {
      if (e || generation != self->bodyGeneration_) return;
      self->bodyTimedOut_ = true;
      error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
    });
    return now;
  }
  // A body read that waited since start and brought n bytes.
  void bodyProgress(SteadyClock::time_point start, size_t n) {
    ++bodyGeneration_;
    bodyTimer_.cancel();
    bodyDue_.store(0, std::memory_order_relaxed);
    const auto earned = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(std::max<size_t>(limits().minBodyRate, 1))));
    const auto waited = SteadyClock::now() - start;
    credit_ = std::min<SteadyClock::duration>(credit_ - waited + earned, limits().bodyGrace);
    reserveCredit_ = std::min<SteadyClock::duration>(reserveCredit_ - waited + earned, limits().bodyGrace);
  }
  // A new request's body starts with the full credit, and with headGrace
  // for the reserve's: as its head, a client sends its body at once.
  void bodyBegins() {
    credit_ = limits().bodyGrace;
    reserveCredit_ = std::chrono::duration_cast<SteadyClock::duration>(limits().headGrace);
  }

  // After an answer that left body bytes unread: sends nothing more, and
  // reads and drops what comes for a moment before closing, so that the
  // peer reads the answer instead of a reset.
  awaitable<void> lingeringClose();

  // Waits until an upload slot is this exchange's, holding no thread.
  auto uploadSlot() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          srv_->rt_->AcquireUpload([h = std::move(handler), io = io_]() mutable {
            asio::post(io, [h = std::move(h)]() mutable { std::move(h)(); });
          });
        },
        use_awaitable);
  }

  // Waits for the wake of a requeued run, then for its time, and clears what
  // the run wrote; false when the drain closed the connection meanwhile.
  awaitable<bool> untilWoken(Exchange& ex) {
    std::shared_ptr<Exchange::Requeued> state = std::move(ex.requeued);
    ex.requeued.reset();
    asio::steady_timer t(io_, SteadyClock::time_point::max());
    parked_ = &t;
    while (!state->woken && !forced_) {
      state->timer = &t;
      co_await t.async_wait(asio::as_tuple(use_awaitable));
      state->timer = nullptr;
    }
    if (!forced_ && state->notBefore > SteadyClock::now()) {
      t.expires_at(state->notBefore);
      co_await t.async_wait(asio::as_tuple(use_awaitable));
    }
    parked_ = nullptr;
    // Closed by the drain while parked: the run never comes.
    if (forced_) co_return false;
    clearAnswer(ex);
    co_return true;
  }

  // The request's head as the parser has it; false when its target or
  // method is unusable. The body, the context and Resume stay as they are.
  bool fillRequest(Request& req) {
    // Written in place, into the room the last request's texts left; an
    // append, since assign takes the library's general replace path.
    auto put = [](std::string& to, std::string_view text) {
      to.clear();
      to.append(text.data(), text.size());
    };
    std::string_view method = plainMethod_;
    std::string_view target = plainTarget_;
    unsigned version = plainVersion_;
    if (!plain()) {
      auto& head = parser_->get();
      method = std::string_view(head.method_string().data(), head.method_string().size());
      target = std::string_view(head.target().data(), head.target().size());
      version = head.version();
    }
    put(req.Method, method);
    put(req.Target, target);
    if (!util::ParseRequestURIInto(req.URL, req.Target) || req.Method.empty()) return false;
    put(req.Proto, version == 10 ? "HTTP/1.0" : "HTTP/1.1");
    if (plain()) {
      // A client sends the same names with every request: the header is
      // filled as the last one was.
      plainShape_.Fill(req.Header, plainFields_);
    } else {
      req.Header.Clear();
      for (const auto& f : parser_->get()) {
        req.Header.AddCopy(std::string_view(f.name_string().data(), f.name_string().size()),
                           std::string_view(f.value().data(), f.value().size()));
      }
    }
    // Answered already: the handler never sees it.
    if (sent100_) req.Header.Del("Expect");
    const auto host = req.Header.Values("Host");
    put(req.Host, host.empty() ? std::string_view() : std::string_view(host.front()));
    put(req.RemoteAddr, remote_);
    req.TLS = tls_;
    auto length = declaredLength();
    req.ContentLength = length ? static_cast<int64_t>(*length) : (!plain() && parser_->chunked() ? -1 : 0);
    return true;
  }

  // A new parser for the next message, in place (no heap block for it),
  // its fields in the connection's arena.
  void freshParser() {
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAlloc(&fields())));
    parser_->header_limit(static_cast<std::uint32_t>(limits().maxHeadBytes));
    parser_->body_limit(boost::none);
  }

  // Takes a plain head (see SplitPlainHead) off the buffer into the arena;
  // the exchange then runs without a parser. Its body, if any, must have
  // come whole behind it and be small enough to read ahead: readAhead then
  // takes it off the buffer, and nothing else of the exchange needs a
  // parser. False for any other head, with the buffer as it was.
  bool takePlainHead() {
    PlainHead head;
    const auto data = buffer_.data();
    const std::string_view in(static_cast<const char*>(data.data()), data.size());
    if (!SplitPlainHead(in, limits().maxHeadBytes, head)) return false;
    if (head.length > 0 && (head.length > limits().maxBufferedBody || in.size() - head.size < head.length)) {
      return false;
    }
    char* copy = static_cast<char*>(fields().allocate(head.size, 1));
    std::memcpy(copy, in.data(), head.size);
    auto moved = [&](std::string_view v) { return std::string_view(copy + (v.data() - in.data()), v.size()); };
    auto* list = static_cast<PlainField*>(fields().allocate(sizeof(PlainField) * head.count, alignof(PlainField)));
    for (size_t i = 0; i < head.count; i++) {
      const PlainField f = head.field(i);
      list[i] = PlainField{moved(f.name), moved(f.value)};
    }
    plainFields_ = std::span<const PlainField>(list, head.count);
    plainMethod_ = moved(head.method);
    plainTarget_ = moved(head.target);
    plainVersion_ = head.version;
    plainSized_ = head.sized;
    plainLength_ = head.length;
    plainBodyLeft_ = head.length;
    buffer_.consume(head.size);
    return true;
  }
  bool plain() const { return !parser_; }
  internal::FieldArena& fields() {
    if (!fields_) fields_ = std::make_unique<internal::FieldArena>();
    return *fields_;
  }
  // Lets go of the last head and of the arena it lay in; only while no
  // exchange needs them, as once a take-over has the connection.
  void dropHead() {
    parser_.reset();
    plainFields_ = {};
    plainMethod_ = {};
    plainTarget_ = {};
    fields_.reset();
  }

  // What the head says of its body and of the connection, from the parser
  // or, for a plain head, from what makes it plain: a body of the length
  // it declares, waiting whole in the buffer until read ahead, and kept
  // alive by HTTP/1.1.
  bool bodyDone() const { return plain() ? plainBodyLeft_ == 0 : parser_->is_done(); }
  bool keepAliveAsked() const { return plain() ? plainVersion_ == 11 : parser_->keep_alive(); }
  bool http10() const { return (plain() ? plainVersion_ : parser_->get().version()) == 10; }
  boost::optional<std::uint64_t> declaredLength() const {
    if (plain()) return plainSized_ ? boost::optional<std::uint64_t>(plainLength_) : boost::none;
    return parser_->content_length();
  }

  // Drops what a run of the handler wrote, for the next run.
  static void clearAnswer(Exchange& ex) {
    ex.status = 0;
    ex.closes = false;
    ex.buffered.clear();
    ex.header = util::Header();
    ex.file.reset();
    ex.reader.reset();
    ex.hold.reset();
    ex.takeOver = nullptr;
  }

  // Runs the handler on this I/O thread, where nothing may block. A wake of
  // a requeue it asked for that came during the run is taken here.
  template <class Serve>
  static void serveHere(Exchange& ex, Serve& serve) {
    {
      util::NonBlockingScope nonBlocking;
      ex.runningHere = true;
      serve();
      ex.runningHere = false;
    }
    if (!ex.requeued) return;
    Exchange::Requeued& state = *ex.requeued;
    int running = Exchange::Requeued::kRunning;
    if (state.phase.compare_exchange_strong(running, Exchange::Requeued::kOver, std::memory_order_acq_rel)) return;
    if (running != Exchange::Requeued::kWokenEarly) return;
    state.woken = true;
    state.notBefore = SteadyClock::time_point(SteadyClock::duration(state.earlyNotBefore.load(std::memory_order_relaxed)));
  }

  // A requeue already woken and due: the run goes on at once, with what the
  // last run wrote cleared, and no timer.
  bool dueNow(Exchange& ex) {
    const Exchange::Requeued& state = *ex.requeued;
    if (!state.woken || forced_ || state.notBefore > SteadyClock::now()) return false;
    ex.requeued.reset();
    clearAnswer(ex);
    return true;
  }

  // The client hanging up cancels the request, for as long as the exchange
  // is open.
  void watchForHangUp(const std::shared_ptr<ExchangeAndBody>& holder) {
    internal::WatchForHangUp(
        beast::get_lowest_layer(stream_).socket(),
        [self = this->shared_from_this(), holder] { return !holder->body.closed.load(std::memory_order_relaxed); },
        [holder] { holder->cancel(); });
  }

  // The status line and header; the body length when it is known. The text
  // lives in the connection's arena with the request's fields, until the
  // next request's head is read.
  std::string_view headText(Exchange& ex, bool keepAlive, std::optional<size_t> length) {
    util::Header& h = ex.header;
    const bool body = bodyAllowed(ex.status);
    // An HTTP/1.0 client keeps its connection only when it asked to and the
    // answer says so, and it reads no chunks: a body of unknown length goes
    // to it as it is, ended by the close.
    const bool old = http10();
    if (old) keepAlive = keepAlive && keepAliveAsked();
    if (body && !h.Has("Content-Type") && length && *length > 0) {
      h.Set("Content-Type", util::DetectContentType(ex.buffered));
    }
    // The date goes into the text alone, in its place by name: adding it to
    // the header would cost an entry and a copy of its value per answer.
    const std::string_view date = h.Has("Date") ? std::string_view() : httpDate();
    // A known length goes into the text the same way, in place of any the
    // handler set: inserting it would often grow the header's table.
    char lengthBuf[24];
    std::string_view lengthText;
    if (!body) {
      h.Del("Content-Length");
      h.Del("Transfer-Encoding");
    } else if (length) {
      if (!(ex.headRequest && *length == 0)) {
        const auto r = std::to_chars(lengthBuf, lengthBuf + sizeof lengthBuf, *length);
        lengthText = std::string_view(lengthBuf, static_cast<size_t>(r.ptr - lengthBuf));
      }
    } else if (!h.Has("Content-Length") && !ex.headRequest) {
      if (old) {
        keepAlive = false;
      } else {
        h.Set("Transfer-Encoding", "chunked");
        ex.chunked = true;
      }
    }
    if (!keepAlive) {
      h.Set("Connection", "close");
    } else if (old) {
      h.Set("Connection", "keep-alive");
    }
    ex.closes = !keepAlive;
    // A value holding CR or LF, or a name holding either or ':' or a space,
    // would split the header: the entry is dropped. The copy tests each
    // text on its way (see copyChecked), and only one that fails that test
    // is checked again here.
    auto sent = [](std::string_view name, std::string_view v) { return !breaksValue(v) && !breaksName(name); };
    const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(ex.status));
    char codeBuf[16];
    const std::string_view code(codeBuf, static_cast<size_t>(std::to_chars(codeBuf, codeBuf + sizeof codeBuf, ex.status).ptr - codeBuf));
    // Sized first for every entry, dropped ones included, so that each text
    // is checked once: one block of the arena, never grown.
    size_t size = 9 + code.size() + 1 + reason.size() + 2 + 2;
    if (!date.empty()) size += 4 + 2 + date.size() + 2;
    if (!lengthText.empty()) size += 14 + 2 + lengthText.size() + 2;
    for (const auto& [name, values] : h) {
      for (const std::string& v : values) size += name.size() + 2 + v.size() + 2;
    }
    char* out = static_cast<char*>(fields().allocate(size, 1));
    char* at = out;
    auto put = [&at](std::string_view text) { at = copyText(at, text); };
    put("HTTP/1.1 ");
    put(code);
    *at++ = ' ';
    put(reason);
    at = putTwo(at, "\r\n");
    bool dateDue = !date.empty();
    auto putDate = [&] {
      put("Date: ");
      put(date);
      at = putTwo(at, "\r\n");
      dateDue = false;
    };
    bool lengthDue = !lengthText.empty();
    auto putLength = [&] {
      put("Content-Length: ");
      put(lengthText);
      at = putTwo(at, "\r\n");
      lengthDue = false;
    };
    // a < b in byte order; names differ early, and a loop there is cheaper
    // than a call to memcmp.
    auto less = [](std::string_view a, std::string_view b) {
      const size_t n = std::min(a.size(), b.size());
      for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
      }
      return a.size() < b.size();
    };
    for (const auto& [name, values] : h) {
      if (lengthDue && !less(name, "Content-Length")) {
        putLength();
        if (std::string_view(name) == "Content-Length") continue;
      }
      if (dateDue && less("Date", name)) putDate();
      for (const std::string& v : values) {
        // Written first and taken back when it would split the head.
        char* const line = at;
        uint64_t seen = 0;
        at = putTwo(copyChecked<true>(at, name, seen), ": ");
        at = putTwo(copyChecked<false>(at, v, seen), "\r\n");
        if (seen != 0 && !sent(name, v)) at = line;
      }
    }
    if (lengthDue) putLength();
    if (dateDue) putDate();
    at = putTwo(at, "\r\n");
    return std::string_view(out, static_cast<size_t>(at - out));
  }

  // On the I/O thread: sends the head when needed, then data (as a chunk when
  // chunked); reply gets the outcome.
  void streamOut(Exchange& ex, std::string_view data, std::function<void(io::IOResult)> reply);

  // On the I/O thread: one read of the body into buf.
  void readBody(std::span<char> buf, std::function<void(io::IOResult)> reply);

  // One read into what is left of buf; bytes already waiting on the socket
  // are taken in the same call, since each hand-off to the reading thread
  // and back costs far more than the copy.
  void fillBody(std::span<char> buf, std::function<void(io::IOResult)> reply);

  // Reads and drops what is left of the body, up to the limit.
  awaitable<bool> discardBody();

  // An answer before the connection ends for what the client sent; what it
  // sent on is dropped by the lingering close.
  awaitable<void> writeRaw(std::string_view text) {
    unread_ = true;
    expiresAfter(std::chrono::seconds(5));
    co_await asio::async_write(stream_, asio::buffer(text), asio::as_tuple(use_awaitable));
  }
  awaitable<void> badRequest() {
    co_await writeRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                      "400 Bad Request");
  }

  // Runs work on the blocking pool and resumes the awaiting coroutine on
  // this connection's executor once it is done: one hand-off each way, and no
  // timer to arm and cancel per request. work lives in the awaiting frame.
  // The resumption comes back through the context's HandBack rather than a
  // post to the context, which wakes the I/O thread into the poster's lock.
  template <class Work>
  auto onPool(Work& work) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler, Work* job) {
          handBack_.Expect();
          srv_->rt_->pool().Run([job, h = std::move(handler), back = &handBack_]() mutable {
            (*job)();
            back->Post([h = std::move(h)]() mutable { std::move(h)(); });
          });
        },
        use_awaitable, &work);
  }

  // Head and body in one gathering write, with no copy of the two. On a
  // plain socket what it takes at once goes out here: an answer that fits
  // costs no write operation with its timer; only the rest waits.
  awaitable<bool> writeAnswer(std::string_view head, std::string_view body) {
    if constexpr (kPlain) {
      if (!sendNow(beast::get_lowest_layer(stream_).socket().native_handle(), head, body)) co_return false;
      if (head.empty() && body.empty()) co_return true;
    }
    const std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
    expiresAfter(limits().progress);
    auto [ec, n] = co_await asio::async_write(stream_, out, asio::as_tuple(use_awaitable));
    co_return !ec;
  }

  // One read of the waiting TLS connection (a plain one is read by
  // readNow), its time limit kept by dueIn rather than by the stream's own
  // timer, which would be armed and cancelled for every request.
  auto readSome(asio::mutable_buffer into) {
    beast::get_lowest_layer(stream_).expires_never();
    return stream_.async_read_some(into, asio::as_tuple(use_awaitable));
  }

  // One read of a waiting plain socket into the buffer, taken at once:
  // the bytes are nearly always there by the time the connection's turn
  // comes, and an asynchronous read would try the same receive and then
  // queue its completion, one more trip through the scheduler per
  // request. 1 with n bytes, 0 at the end of input or on an error, -1
  // when nothing is there yet.
  int readNow(size_t& n) {
    const auto into = buffer_.prepare(16384);
    const int fd = beast::get_lowest_layer(stream_).socket().native_handle();
    const ssize_t got = recvNoWait(fd, static_cast<char*>(into.data()), into.size());
    if (got > 0) {
      n = static_cast<size_t>(got);
      return 1;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : 0;
  }
  // readNow once the socket is readable, under the limit of dueIn: a wait
  // tries no receive of its own.
  awaitable<int> readWhenReady(size_t& n) {
    auto& sock = beast::get_lowest_layer(stream_).socket();
    beast::get_lowest_layer(stream_).expires_never();
    for (;;) {
      auto [ec] = co_await sock.async_wait(asio::socket_base::wait_read, asio::as_tuple(use_awaitable));
      if (ec) co_return 0;
      const int got = readNow(n);
      if (got >= 0) co_return got;
    }
  }

  // The read that follows must end within d, or the socket's operations
  // are cancelled. One timer for the connection's life: it is re-armed
  // only when it fires before the limit that stands then, so a busy
  // connection arms it about once a limit's length, not once a request.
  void dueIn(std::chrono::milliseconds d) {
    due_ = SteadyClock::now() + d;
    if (!dueArmed_ || dueTimer_.expiry() > due_) armDue();
  }
  void armDue() {
    dueArmed_ = true;
    dueTimer_.expires_at(due_);
    // A wait replaced by a nearer limit ends too, after the new one began.
    const uint64_t arm = ++dueArm_;
    dueTimer_.async_wait([self = this->shared_from_this(), arm](error_code ec) {
      if (arm != self->dueArm_) return;
      self->dueArmed_ = false;
      if (ec || self->due_ == SteadyClock::time_point::max()) return;
      if (SteadyClock::now() < self->due_) return self->armDue();
      error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
    });
  }

  awaitable<bool> writeAll(std::string_view data) {
    if (data.empty()) co_return true;
    expiresAfter(limits().progress);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data), asio::as_tuple(use_awaitable));
    co_return !ec;
  }

  // The head, then the buffered bytes and the file parts; whether the
  // connection may go on.
  awaitable<bool> sendFileBody(Exchange& ex, bool reuse);

  // Text that file bytes follow; whether it went out.
  awaitable<bool> writeBeforeFile(std::string_view data);

  // length bytes of fd from offset: sendfile on plain sockets, reads and
  // writes through TLS (or when the descriptor cannot be sent from).
  awaitable<bool> sendFileRange(int fd, int64_t offset, int64_t length);

  // The head, then what the reader gives, pulled on the blocking pool.
  awaitable<bool> sendReaderBody(Exchange& ex, bool reuse);

  struct ExchangeAndBody {
    explicit ExchangeAndBody(Connection* c) : body(c) {}
    Exchange ex;
    BodyReader<Stream> body;
    CancelHandle cancel;
  };

  std::shared_ptr<ServerImpl> srv_;
  Stream stream_;
  asio::io_context::executor_type io_;
  internal::HandBack& handBack_{asio::use_service<internal::HandBack>(io_.context())};
  beast::flat_buffer buffer_;
  // A block of its own, before parser_ (it outlives it): a connection that
  // carries a tunnel lets it go (see dropHead), and a later head makes it
  // again.
  std::unique_ptr<internal::FieldArena> fields_ = std::make_unique<internal::FieldArena>();
  std::optional<Parser> parser_;
  // A plain head's parts, in fields_, while parser_ is empty.
  std::span<const PlainField> plainFields_;
  std::string_view plainMethod_;
  std::string_view plainTarget_;
  unsigned plainVersion_ = 0;
  bool plainSized_ = false;
  uint64_t plainLength_ = 0;
  // What of a plain head's body is still in the buffer.
  uint64_t plainBodyLeft_ = 0;
  // How the last plain head's fields filled the request's header.
  util::FieldShape plainShape_;
  // The exchange's request (see exchange), shared with a take-over.
  std::shared_ptr<Request> req_ = std::make_shared<Request>();
  // The last exchange's block, for the next (see freshExchange).
  std::shared_ptr<ExchangeAndBody> spare_;
  // The last take-over's connection, for the next (see keepTaken).
  std::shared_ptr<TakenConn<Stream>> spareTaken_;
  // The requests' contexts (see cancelWith).
  RequestCancelContexts cancels_;
  std::string remote_;
  bool tls_;
  bool moved_ = false;  // came from another I/O thread between requests
  // Written by its own thread, read by the reserve's scan on another.
  std::atomic<bool> idle_{false};
  std::atomic<int64_t> headSince_{SteadyClock::now().time_since_epoch().count()};
  // Bytes of a head are here: it began now, unless it had begun already.
  void headBegins() {
    if (headSince_.load(std::memory_order_relaxed) == 0) {
      headSince_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
  // The head is whole (or the exchange ends): the connection is in its
  // request or answer, which the reserve never cuts.
  void headEnds() { headSince_.store(0, std::memory_order_relaxed); }
  bool expect100_ = false;
  bool sent100_ = false;
  // The path of the last request whose run on the I/O thread hopped to the
  // pool at once (see exchange).
  std::string hoppedPath_;
  bool hopped_ = false;
  static constexpr int kHopProbe = 16;
  int hopsSkipped_ = 0;
  // What the body's reads may still wait, by the minimum rate, and their
  // timer.
  SteadyClock::duration credit_{};
  // The same by the reserve's measure (see bodyBegins), and when the
  // waiting read runs out of it (0: none waits), written by its own thread
  // and read by the reserve's scan on another.
  SteadyClock::duration reserveCredit_{};
  std::atomic<int64_t> bodyDue_{0};
  asio::steady_timer bodyTimer_{io_};
  uint64_t bodyGeneration_ = 0;
  bool bodyTimedOut_ = false;
  // An answer left body bytes unread: the close lingers.
  bool unread_ = false;
  // The timer of an exchange parked by a requeue; forced_ once the drain
  // gave up on the connection.
  asio::steady_timer* parked_ = nullptr;
  bool forced_ = false;
  // The limit of the read under way by dueIn (max: none), and its timer.
  SteadyClock::time_point due_ = SteadyClock::time_point::max();
  asio::steady_timer dueTimer_{io_};
  bool dueArmed_ = false;
  uint64_t dueArm_ = 0;
  static constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream> ||
                                 std::is_same_v<Stream, beast::basic_stream<asio::local::stream_protocol>>;
  // Read-ahead room beyond the head limit: a chunk line or trailer may not
  // take more, and the head limit is the parser's to report.
  static constexpr size_t kBufferSlack = 64 << 10;
};

template <class Stream>
io::IOResult BodyReader<Stream>::Read(std::span<char> buf) {
  if (closed) return {0, io::ErrClosed};
  if (buf.empty()) return {};
  if (at < ahead.size()) {
    const size_t n = std::min(buf.size(), ahead.size() - at);
    std::memcpy(buf.data(), ahead.data() + at, n);
    at += n;
    return {n, std::nullopt};
  }
  if (whole) return {0, io::ErrEOF};
  // Waiting for the connection would stall the thread that serves it.
  if (util::InNonBlockingScope()) return {0, util::ErrWouldBlock};
  return onExecutor(c_->executor(), [&](auto reply) { c_->readBody(buf, std::move(reply)); });
}

// The connection handed to a take-over handler.
template <class Stream>
class TakenConn final : public Conn,
                        public internal::ExecutorSource,
                        public std::enable_shared_from_this<TakenConn<Stream>> {
 public:
  // replay: body bytes the listener read ahead, as they came on the wire;
  // reads return them before anything else.
  TakenConn(std::shared_ptr<Connection<Stream>> c, std::shared_ptr<const Request> req, std::string replay)
      : c_(std::move(c)), req_(std::move(req)), replay_(std::move(replay)),
        wake_(c_->executor(), SteadyClock::time_point::max()) {}
  const Request& Req() const override { return *req_; }

  // As a new one stands, for another take-over of the same connection.
  void rebind(std::shared_ptr<Connection<Stream>> c, std::shared_ptr<const Request> req, std::string replay) {
    c_ = std::move(c);
    req_ = std::move(req);
    replay_ = std::move(replay);
    replayAt_ = 0;
    ended_.store(false);
    reuse_.store(false);
    once_.store(false);
  }
  // Kept by the connection between take-overs: holds neither it nor a
  // request.
  void release() {
    c_.reset();
    req_.reset();
    replay_.clear();
  }
  asio::any_io_executor IOExecutor() const override { return c_->executor(); }
  const internal::ExecutorSource* executorSource() const override { return this; }

  void AsyncRead(std::span<char> buf, Deadline deadline, Done done) override {
    auto self = this->shared_from_this();
    asio::dispatch(c_->executor(), [self, buf, deadline, done = std::move(done)]() mutable {
      if (const size_t n = self->readHeld(buf); n > 0) return done({n, std::nullopt});
      beast::get_lowest_layer(self->c_->stream()).expires_at(deadline);
      self->c_->stream().async_read_some(asio::buffer(buf.data(), buf.size()),
                                         [self, done = std::move(done)](error_code ec, size_t n) mutable {
                                           if (ec && n == 0) return done({0, ioError(ec)});
                                           done({n, std::nullopt});
                                         });
    });
  }
  void AsyncWrite(std::string_view data, Deadline deadline, Done done) override {
    auto self = this->shared_from_this();
    asio::dispatch(c_->executor(), [self, data, deadline, done = std::move(done)]() mutable {
      beast::get_lowest_layer(self->c_->stream()).expires_at(deadline);
      asio::async_write(self->c_->stream(), asio::buffer(data),
                        [self, done = std::move(done)](error_code ec, size_t n) mutable {
                          if (ec) return done({n, ioError(ec)});
                          done({n, std::nullopt});
                        });
    });
  }
  size_t TryWrite(std::string_view data) override {
    if constexpr (Connection<Stream>::kPlain) {
      if (data.empty() || !c_->io_.running_in_this_thread()) return 0;
      const int fd = beast::get_lowest_layer(c_->stream()).socket().native_handle();
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      return n > 0 ? static_cast<size_t>(n) : 0;
    } else {
      return 0;
    }
  }
  void ReleaseReadAhead() override {
    if (!c_->io_.running_in_this_thread()) return;
    if (c_->buffer().size() == 0) c_->buffer().shrink_to_fit();
    c_->dropHead();
  }
  std::optional<io::IOResult> TryRead(std::span<char> buf) override {
    if constexpr (Connection<Stream>::kPlain) {
      if (!c_->io_.running_in_this_thread()) return std::nullopt;
      if (buf.empty()) return io::IOResult{};
      if (const size_t n = readHeld(buf); n > 0) return io::IOResult{n, std::nullopt};
      const int fd = beast::get_lowest_layer(c_->stream()).socket().native_handle();
      const ssize_t n = recvNoWait(fd, buf.data(), buf.size());
      if (n > 0) return io::IOResult{static_cast<size_t>(n), std::nullopt};
      if (n == 0) return io::IOResult{0, io::ErrEOF};
      if (errno == EAGAIN || errno == EWOULDBLOCK) return io::IOResult{0, util::ErrWouldBlock};
      return io::IOResult{0, ioError(error_code(errno, boost::system::system_category()))};
    } else {
      return std::nullopt;
    }
  }
  std::string_view Buffered() override {
    if (!c_->io_.running_in_this_thread()) return {};
    if (replayAt_ < replay_.size()) return std::string_view(replay_).substr(replayAt_);
    const auto data = c_->buffer().data();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  }
  void Consume(size_t n) override {
    if (replayAt_ < replay_.size()) {
      replayAt_ += std::min(n, replay_.size() - replayAt_);
      return;
    }
    c_->buffer().consume(n);
  }
  void AsyncWait(Deadline deadline, std::move_only_function<void()> done) override {
    auto timer = std::make_shared<asio::steady_timer>(c_->executor(), deadline);
    timer->async_wait([timer, done = std::move(done)](error_code) mutable { done(); });
  }
  void RunBlocking(std::function<void()> work, std::function<void()> then) override {
    auto ex = c_->executor();
    c_->server().rt_->pool().Run([work = std::move(work), then = std::move(then), ex]() mutable {
      // An exception would end the pool's thread, and the process with it.
      try {
        work();
      } catch (const std::exception& e) {
        zqlog::Errorf("http: blocking work of a taken-over connection failed: %s", e.what());
      } catch (...) {
        zqlog::Errorf("http: blocking work of a taken-over connection failed by an unknown exception");
      }
      if (then) asio::post(ex, std::move(then));
    });
  }
  void Close() override {
    auto c = c_;
    asio::dispatch(c->executor(), [c] { c->closeSocket(); });
  }

  // The handler's end, from any thread and at most once: wakes the
  // connection's coroutine waiting on Wake until Ended.
  void End(bool again) {
    if (once_.exchange(true)) return;
    reuse_.store(again);
    ended_.store(true);
    // On the connection's own thread, as a proxied exchange ends, the wait
    // is cancelled at once: one queued hand-off less per exchange.
    if (c_->io_.running_in_this_thread()) {
      wake_.cancel();
      return;
    }
    auto self = this->shared_from_this();
    asio::post(c_->executor(), [self] { self->wake_.cancel(); });
  }
  bool Ended() const { return ended_.load(); }
  asio::steady_timer& Wake() { return wake_; }
  // Whether the connection may serve another request.
  bool Reuse() const { return reuse_.load(); }

 private:
  // Copies into buf the bytes already off the wire: the replayed body, then
  // the connection's read-ahead; how many.
  size_t readHeld(std::span<char> buf) {
    if (replayAt_ < replay_.size()) {
      const size_t n = std::min(buf.size(), replay_.size() - replayAt_);
      std::memcpy(buf.data(), replay_.data() + replayAt_, n);
      replayAt_ += n;
      return n;
    }
    auto& ahead = c_->buffer();
    if (ahead.size() == 0) return 0;
    const size_t n = asio::buffer_copy(asio::buffer(buf.data(), buf.size()), ahead.data());
    ahead.consume(n);
    return n;
  }

  std::shared_ptr<Connection<Stream>> c_;
  std::shared_ptr<const Request> req_;
  std::string replay_;
  size_t replayAt_ = 0;
  // The end of the take-over lives here: no blocks of its own per request.
  asio::steady_timer wake_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> reuse_{false};
  std::atomic<bool> once_{false};
};

template <class Stream>
void startConnection(std::shared_ptr<ServerImpl> srv, Stream stream, std::string remote, bool tls,
                     AddressSlot slot) {
  auto c = std::make_shared<Connection<Stream>>(srv, std::move(stream), std::move(remote), tls);
  c->slot = std::move(slot);
  Connection<Stream>::spawn(std::move(c));
}

}  // namespace halyard::http::internal
