#include "sockjs/server.h"

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/sha.h>

#include "http/conn.h"
#include "http/internal/conn_executor.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/text_helpers.h"
#include "util/url.h"

namespace halyard::sockjs {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWebsocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The largest message a browser may send in one websocket message.
constexpr std::size_t kMaxMessage = std::size_t{16} << 20;

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// One websocket frame from the server (never masked).
std::string wsFrame(uint8_t opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 10);
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(payload);
  return out;
}

std::string acceptKey(std::string_view key) {
  std::string in(key);
  in.append(kWebsocketGUID);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest.data());
  return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::vector<std::string_view> splitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(from));
      return out;
    }
    out.push_back(s.substr(from, at - from));
    from = at + sep.size();
  }
}

bool headerHasToken(const util::Header& h, std::string_view name, std::string_view token) {
  for (const std::string& v : h.Values(name)) {
    for (std::string_view part : splitOn(v, ",")) {
      if (util::EqualFoldASCII(util::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

// Resumes the coroutine behind handler on its own executor: a read served
// from the listener's read-ahead completes inside the initiation.
template <class Handler>
http::Conn::Done resumer(Handler handler) {
  return [h = std::move(handler)](io::IOResult r) mutable {
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  };
}

// Reads up to buf.size() bytes from conn.
awaitable<io::IOResult> connRead(http::Conn& conn, std::span<char> buf) {
  auto init = [c = &conn, buf](auto handler) {
    c->AsyncRead(buf, Clock::time_point::max(), resumer(std::move(handler)));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(io::IOResult)>(init, use_awaitable);
}

// Writes all of data to conn.
awaitable<io::IOResult> connWrite(http::Conn& conn, std::string_view data) {
  auto init = [c = &conn, data](auto handler) {
    c->AsyncWrite(data, Clock::time_point::max(),
                  [h = std::move(handler)](io::IOResult r) mutable { std::move(h)(std::move(r)); });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(io::IOResult)>(init, use_awaitable);
}

// A SockJS session over one websocket: "o" first, "h" every heartbeat
// delay, each Send as an "a" frame, Close as a "c" frame before the
// websocket's own close.
class wsSession final : public SockJSSession, public std::enable_shared_from_this<wsSession> {
 public:
  wsSession(std::shared_ptr<http::Conn> conn, asio::any_io_executor ex, std::function<void(bool)> done,
            std::string id, std::chrono::nanoseconds heartbeat)
      : conn_(std::move(conn)), ex_(std::move(ex)), done_(std::move(done)), id_(std::move(id)),
        heartbeat_(heartbeat), hbTimer_(ex_) {}

  std::string ID() const override { return id_; }

  // Sends the handshake's answer and the open frame; false when the
  // browser is gone already.
  awaitable<bool> Open(std::string handshake) {
    queue_ = std::move(handshake);
    queue_ += wsFrame(kText, "o");
    co_await flush();
    if (failed_) co_return false;
    if (heartbeat_.count() > 0) asio::co_spawn(ex_, heartbeats(shared_from_this()), asio::detached);
    co_return true;
  }

  awaitable<Result<std::string>> Recv() override {
    bool more = true;
    while (more) more = co_await recvStep();
    if (!pending_.empty()) {
      std::string msg = std::move(pending_.front());
      pending_.erase(pending_.begin());
      co_return msg;
    }
    if (closed_) co_return Unexpected(ErrNotOpen);
    co_return Unexpected(io::ErrEOF);
  }

  awaitable<Status> Send(std::string text) override {
    if (closed_ || failed_) co_return Unexpected(ErrNotOpen);
    std::vector<std::string> one;
    one.push_back(std::move(text));
    queue_ += wsFrame(kText, ArrayFrame(one));
    co_await flush();
    if (failed_) co_return Unexpected(ErrNotOpen);
    co_return Status{};
  }

  awaitable<Status> Close(uint32_t status, std::string reason) override {
    if (closed_) co_return Unexpected(ErrNotOpen);
    closed_ = true;
    hbTimer_.cancel();
    if (!failed_) {
      queue_ += wsFrame(kText, CloseFrame(status, reason));
      std::string code;
      code.push_back(static_cast<char>(0x03));  // 1000
      code.push_back(static_cast<char>(0xE8));
      queue_ += wsFrame(kClose, code);
      const bool writerBusy = writing_;
      co_await flush();
      // A writer already under way sends the close frames and then ends
      // the exchange itself.
      if (writerBusy) co_return Status{};
    }
    finish();
    co_return Status{};
  }

 private:
  static awaitable<void> heartbeats(std::shared_ptr<wsSession> self) {
    bool more = true;
    while (more) more = co_await self->heartbeatStep();
  }

  awaitable<bool> heartbeatStep() {
    hbTimer_.expires_after(heartbeat_);
    auto [ec] = co_await hbTimer_.async_wait(asio::as_tuple(use_awaitable));
    if (ec || closed_ || failed_) co_return false;
    queue_ += wsFrame(kText, "h");
    co_await flush();
    co_return !failed_;
  }

  // One writer at a time drains the queue; later senders' bytes ride along.
  awaitable<void> flush() {
    if (writing_) {
      co_return;
    }
    writing_ = true;
    bool more = true;
    while (more) more = co_await writeStep();
    writing_ = false;
    if (closed_) finish();
  }

  awaitable<bool> writeStep() {
    if (queue_.empty() || failed_) co_return false;
    out_ = std::move(queue_);
    queue_.clear();
    io::IOResult r = co_await connWrite(*conn_, out_);
    if (!r) fail();
    co_return !failed_;
  }

  // Reads one more piece from the browser; false when it is gone. A session
  // may sit idle for hours: on a connection that can be read without
  // waiting it waits for one byte alone and takes the rest through a room
  // the thread shares, holding no buffer of its own.
  awaitable<bool> readMore() {
    if (!own_ && !conn_->TryRead({})) own_ = std::make_unique_for_overwrite<char[]>(kChunkBytes);
    const std::span<char> into = own_ ? std::span<char>(own_.get(), kChunkBytes) : std::span<char>(&first_, 1);
    io::IOResult r = co_await connRead(*conn_, into);
    rbuf_.append(into.data(), r.n);
    if (r.n > 0 && !own_) {
      thread_local std::array<char, kChunkBytes> room;
      // An end or error found here is found again by the next read.
      if (auto more = conn_->TryRead(room)) rbuf_.append(room.data(), more->n);
    }
    co_return r.n > 0 || !r.err;
  }

  // Whether the buffer holds a whole frame; parses its head into frame_.
  bool parseFrame() {
    const std::string_view b = std::string_view(rbuf_).substr(rpos_);
    if (b.size() < 2) return false;
    const auto b0 = static_cast<uint8_t>(b[0]);
    const auto b1 = static_cast<uint8_t>(b[1]);
    std::size_t at = 2;
    uint64_t len = b1 & 0x7F;
    if (len == 126) {
      if (b.size() < 4) return false;
      len = (uint64_t{static_cast<uint8_t>(b[2])} << 8) | static_cast<uint8_t>(b[3]);
      at = 4;
    } else if (len == 127) {
      if (b.size() < 10) return false;
      len = 0;
      for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<uint8_t>(b[2 + i]);
      at = 10;
    }
    const bool masked = (b1 & 0x80) != 0;
    frame_.fin = (b0 & 0x80) != 0;
    frame_.opcode = b0 & 0x0F;
    frame_.bad = !masked || (b0 & 0x70) != 0 || len > kMaxMessage;
    if (frame_.bad) return true;
    if (b.size() < at + 4 + len) return false;
    frame_.payload.assign(b.substr(at + 4, len));
    for (std::size_t i = 0; i < frame_.payload.size(); i++) frame_.payload[i] ^= b[at + (i % 4)];
    rpos_ += at + 4 + len;
    if (rpos_ > 65536) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
    return true;
  }

  // Takes one frame or reads more; false once a message came or the
  // browser is gone.
  awaitable<bool> recvStep() {
    if (!pending_.empty() || closed_ || failed_) co_return false;
    if (!parseFrame()) {
      if (!co_await readMore()) fail();
      co_return !failed_;
    }
    if (frame_.bad) {
      fail();
      co_return false;
    }
    switch (frame_.opcode) {
      case kPing:
        queue_ += wsFrame(kPong, frame_.payload);
        co_await flush();
        co_return !failed_;
      case kPong:
        co_return true;
      case kClose:
        if (!closed_) {
          queue_ += wsFrame(kClose, frame_.payload.substr(0, 2));
          co_await flush();
        }
        fail();
        co_return false;
      case kText:
      case kBinary:
        message_ = std::move(frame_.payload);
        break;
      case kContinuation:
        message_ += frame_.payload;
        break;
      default:
        fail();
        co_return false;
    }
    if (message_.size() > kMaxMessage) {
      fail();
      co_return false;
    }
    if (!frame_.fin) co_return true;
    if (message_.empty()) co_return true;  // an empty frame carries nothing
    auto msgs = DecodeMessages(message_);
    message_.clear();
    if (!msgs) {
      fail();
      co_return false;
    }
    for (std::string& m : *msgs) pending_.push_back(std::move(m));
    co_return pending_.empty();
  }

  // The browser is gone or broke the protocol: the exchange ends.
  void fail() {
    failed_ = true;
    hbTimer_.cancel();
    finish();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    conn_->Close();
    auto done = std::move(done_);
    if (done) done(false);
  }

  struct frame {
    bool fin = false;
    uint8_t opcode = 0;
    bool bad = false;
    std::string payload;
  };

  std::shared_ptr<http::Conn> conn_;
  asio::any_io_executor ex_;
  std::function<void(bool)> done_;
  std::string id_;
  std::chrono::nanoseconds heartbeat_;
  asio::steady_timer hbTimer_;
  bool closed_ = false;    // closed by the server
  bool failed_ = false;    // the browser went away or broke the protocol
  bool finished_ = false;  // the exchange is over
  bool writing_ = false;
  std::string queue_;  // bytes waiting for the writer
  std::string out_;    // bytes being written
  static constexpr std::size_t kChunkBytes = 16384;
  char first_ = 0;
  std::unique_ptr<char[]> own_;  // for a connection only AsyncRead reads
  std::string rbuf_;
  std::size_t rpos_ = 0;
  frame frame_;
  std::string message_;
  std::vector<std::string> pending_;
};

class httpSession;

constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

// The sessions of the HTTP transports; each stays here until it has been
// closed, or left without a receiving request, for the disconnect delay.
struct Sessions {
  std::mutex mu;  // guards byId
  std::map<std::string, std::shared_ptr<httpSession>> byId;
};

namespace {

// A session carried by a series of HTTP requests: the receiving request of
// the moment (at most one) takes what was sent, xhr_send requests deliver
// the browser's messages. Its own coroutines run on the executor of the
// request that opened it; requests of other connections reach it under mu_.
class httpSession final : public SockJSSession, public std::enable_shared_from_this<httpSession> {
 public:
  httpSession(std::string id, asio::any_io_executor ex, std::shared_ptr<const Options> opts,
              std::weak_ptr<Sessions> sessions)
      : id_(std::move(id)), ex_(std::move(ex)), opts_(std::move(opts)), sessions_(std::move(sessions)),
        recvTimer_(ex_), disconnectTimer_(ex_) {}

  std::string ID() const override { return id_; }

  awaitable<Result<std::string>> Recv() override {
    bool more = true;
    while (more) more = co_await recvStep();
    std::lock_guard lock(mu_);
    if (!inbox_.empty()) {
      std::string m = std::move(inbox_.front());
      inbox_.pop_front();
      co_return m;
    }
    if (closed_) co_return Unexpected(ErrNotOpen);
    co_return Unexpected(io::ErrEOF);
  }

  awaitable<Status> Send(std::string text) override {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || gone_) co_return Unexpected(ErrNotOpen);
      outbox_.push_back(std::move(text));
      wake = wakeReceiver_;
    }
    if (wake) wake();
    co_return Status{};
  }

  awaitable<Status> Close(uint32_t status, std::string reason) override {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Unexpected(ErrNotOpen);
      closed_ = true;
      closeFrame_ = CloseFrame(status, reason);
      wake = wakeReceiver_;
    }
    if (wake) wake();
    recvTimer_.cancel();
    forgetAfterDelay();
    co_return Status{};
  }

  // A receiving request arrives, woken by wake when there is something to
  // take. The close frame when the session is closed, the busy frame when
  // another request receives; empty when attached.
  std::string Attach(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (closed_) return closeFrame_;
    if (receiving_) return CloseFrame(2010, "Another connection still open");
    receiving_ = true;
    wakeReceiver_ = std::move(wake);
    attachments_++;
    return {};
  }

  // What there is for the receiving request: an array frame, the close
  // frame (closed true), or nothing.
  std::string Take(bool* closed) {
    std::lock_guard lock(mu_);
    *closed = false;
    if (!outbox_.empty()) {
      std::string f = ArrayFrame(outbox_);
      outbox_.clear();
      return f;
    }
    if (closed_) {
      *closed = true;
      return closeFrame_;
    }
    return {};
  }

  // The receiving request is over; without another one within the
  // disconnect delay the browser counts as gone.
  void Detach() {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      receiving_ = false;
      wakeReceiver_ = nullptr;
      seen = attachments_;
    }
    auto self = shared_from_this();
    asio::post(ex_, [self, seen] { self->awaitReturn(seen); });
  }

  // The browser's messages; false when the session is closed.
  bool Deliver(std::vector<std::string> msgs) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || gone_) return false;
      for (std::string& m : msgs) inbox_.push_back(std::move(m));
    }
    auto self = shared_from_this();
    asio::post(ex_, [self] { self->recvTimer_.cancel(); });
    return true;
  }

 private:
  awaitable<bool> recvStep() {
    {
      std::lock_guard lock(mu_);
      if (!inbox_.empty() || closed_ || gone_) co_return false;
    }
    recvTimer_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await recvTimer_.async_wait(asio::as_tuple(use_awaitable));
    (void)ec;
    co_return true;
  }

  static awaitable<void> waitReturn(std::shared_ptr<httpSession> self, uint64_t seen) {
    self->disconnectTimer_.expires_after(self->opts_->DisconnectDelay);
    auto [ec] = co_await self->disconnectTimer_.async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(self->mu_);
      if (self->receiving_ || self->attachments_ != seen) co_return;
      self->gone_ = true;
    }
    self->recvTimer_.cancel();
    self->forget();
  }

  void awaitReturn(uint64_t seen) { asio::co_spawn(ex_, waitReturn(shared_from_this(), seen), asio::detached); }

  void forgetAfterDelay() {
    auto self = shared_from_this();
    auto t = std::make_shared<asio::steady_timer>(ex_, opts_->DisconnectDelay);
    t->async_wait([self, t](const boost::system::error_code&) { self->forget(); });
  }

  void forget() {
    auto sessions = sessions_.lock();
    if (!sessions) return;
    std::lock_guard lock(sessions->mu);
    auto it = sessions->byId.find(id_);
    if (it != sessions->byId.end() && it->second.get() == this) sessions->byId.erase(it);
  }

  const std::string id_;
  asio::any_io_executor ex_;
  std::shared_ptr<const Options> opts_;
  std::weak_ptr<Sessions> sessions_;
  asio::steady_timer recvTimer_;        // on ex_: wakes Recv
  asio::steady_timer disconnectTimer_;  // on ex_
  std::mutex mu_;                       // guards what follows
  std::deque<std::string> inbox_;
  std::vector<std::string> outbox_;
  bool closed_ = false;
  bool gone_ = false;
  std::string closeFrame_;
  bool receiving_ = false;
  uint64_t attachments_ = 0;
  std::function<void()> wakeReceiver_;
};

// How a receiving transport writes its answer.
struct Framing {
  std::string contentType;
  std::string prelude;  // sent first
  bool streaming = false;  // polling answers end after one frame
  std::function<std::string(std::string_view frame)> wrap;
};

// The framing of transport ("xhr", "xhr_streaming", "eventsource",
// "htmlfile", "jsonp"), callback being the query's "c" where one is needed.
Framing framingOf(std::string_view transport, const std::string& callback) {
  Framing f;
  f.contentType = "application/javascript; charset=UTF-8";
  f.wrap = [](std::string_view frame) { return std::string(frame) + "\n"; };
  if (transport == "xhr_streaming") {
    f.streaming = true;
    f.prelude = std::string(2048, 'h') + "\n";
  } else if (transport == "eventsource") {
    f.streaming = true;
    f.contentType = "text/event-stream; charset=UTF-8";
    f.prelude = "\r\n";
    f.wrap = [](std::string_view frame) { return "data: " + std::string(frame) + "\r\n\r\n"; };
  } else if (transport == "htmlfile") {
    f.streaming = true;
    f.contentType = "text/html; charset=UTF-8";
    f.prelude = "<!doctype html>\n<html><head>\n  <meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\" />\n"
                "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n</head><body><h2>Don't "
                "panic!</h2>\n  <script>\n    document.domain = document.domain;\n    var c = parent." +
                callback + ";\n    c.start();\n    function p(d) {c.message(d);};\n    window.onload = function() "
                "{c.stop();};\n  </script>";
    f.prelude.append(f.prelude.size() < 1024 ? 1024 - f.prelude.size() : 0, ' ');
    f.prelude += "\r\n\r\n";
    f.wrap = [](std::string_view frame) {
      return "<script>\np(" + util::JSONQuote(frame, false) + ");\n</script>\r\n";
    };
  } else if (transport == "jsonp") {
    f.wrap = [callback](std::string_view frame) {
      return "/**/" + callback + "(" + util::JSONQuote(frame, false) + ");\r\n";
    };
  }
  return f;
}

// One receiving request over its taken-over connection: a chunked body of
// framed frames; polling ends after the first frame, streaming after the
// response limit.
class receiver final : public std::enable_shared_from_this<receiver> {
 public:
  receiver(std::shared_ptr<http::Conn> conn, asio::any_io_executor ex, std::function<void(bool)> done,
           std::shared_ptr<httpSession> session, std::shared_ptr<const Options> opts, Framing framing)
      : conn_(std::move(conn)), done_(std::move(done)), session_(std::move(session)), opts_(std::move(opts)),
        framing_(std::move(framing)), streaming_(framing_.streaming), timer_(ex) {}

  // head: the response head; opened: the session was made by this request.
  static awaitable<void> Run(std::shared_ptr<receiver> self, std::string head, bool opened) {
    io::IOResult wrote = co_await connWrite(*self->conn_, head);
    bool ok = !wrote.err;
    if (ok && !self->framing_.prelude.empty()) {
      std::string prelude = self->framing_.prelude;
      ok = co_await self->chunk(std::move(prelude));
    }
    if (ok && opened) {
      std::string open = self->framing_.wrap("o");
      ok = co_await self->chunk(std::move(open));
      if (!self->streaming_) {
        co_await self->finish(ok);
        self->session_->Detach();
        co_return;
      }
    }
    std::weak_ptr<receiver> weak = self;
    auto ex = self->timer_.get_executor();
    std::string refused = ok ? self->session_->Attach([weak, ex] {
      asio::post(ex, [weak] {
        if (auto r = weak.lock()) r->timer_.cancel();
      });
    })
                             : std::string();
    if (!refused.empty()) {
      refused = self->framing_.wrap(refused);
      ok = co_await self->chunk(std::move(refused));
      co_await self->finish(ok);
      co_return;
    }
    asio::co_spawn(self->timer_.get_executor(), watch(self), asio::detached);
    bool more = ok;
    while (more) more = co_await self->step();
    co_await self->finish(!self->failed_);
    self->session_->Detach();
  }

 private:
  // Nothing more comes on a receiving request's connection: a read ends
  // when the browser hangs up (or the connection is closed on the way out),
  // and ends the receiver.
  static awaitable<void> watch(std::shared_ptr<receiver> self) {
    io::IOResult r = co_await connRead(*self->conn_, self->watchBuf_);
    (void)r;
    self->failed_ = true;
    self->timer_.cancel();
  }

  awaitable<bool> step() {
    if (failed_) co_return false;
    bool closed = false;
    std::string frame = session_->Take(&closed);
    if (!frame.empty()) {
      frame = framing_.wrap(frame);
      sent_ += frame.size();
      const bool written = co_await chunk(std::move(frame));
      if (!written) co_return false;
      co_return !closed && streaming_ && sent_ < static_cast<std::size_t>(opts_->ResponseLimit);
    }
    timer_.expires_after(opts_->HeartbeatDelay.count() > 0 ? opts_->HeartbeatDelay : std::chrono::hours(24));
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return !failed_;  // woken: something to take, or the browser left
    std::string beat = framing_.wrap("h");
    const bool written = co_await chunk(std::move(beat));
    co_return written && streaming_;
  }

  awaitable<bool> chunk(std::string data) {
    std::string out = Sprintf("%x\r\n", data.size());
    out += data;
    out += "\r\n";
    io::IOResult r = co_await connWrite(*conn_, out);
    if (r.err) failed_ = true;
    co_return !r.err;
  }

  // Ends the answer; the connection is not reused, since the watching read
  // may still be pending on it.
  awaitable<void> finish(bool ok) {
    if (ok) {
      io::IOResult wrote = co_await connWrite(*conn_, kLastChunk);
      (void)wrote;
    }
    conn_->Close();
    auto done = std::move(done_);
    if (done) done(false);
  }

  std::shared_ptr<http::Conn> conn_;
  std::function<void(bool)> done_;
  std::shared_ptr<httpSession> session_;
  std::shared_ptr<const Options> opts_;
  Framing framing_;
  bool streaming_;
  asio::steady_timer timer_;
  std::size_t sent_ = 0;
  bool failed_ = false;  // the browser is gone
  std::array<char, 1> watchBuf_{};
};

// The head of a receiving request's answer.
std::string receiveHead(const http::Request& r, const std::string& contentType) {
  std::string origin = r.Header.Get("Origin");
  if (origin.empty() || origin == "null") origin = "*";
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\n" +
      "Cache-Control: no-store, no-cache, no-transform, must-revalidate, max-age=0\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n";
  if (origin.find_first_of("\r\n") == std::string::npos) {
    head += "Access-Control-Allow-Origin: " + origin + "\r\n";
    if (origin != "*") head += "Access-Control-Allow-Credentials: true\r\n";
  }
  return head + "\r\n";
}

// Reads the request body, up to limit bytes; none past it or on failure.
std::optional<std::string> readBody(const http::Request& r, std::size_t limit) {
  std::string out;
  std::array<char, 8192> buf{};
  bool more = true;
  while (more) {
    io::IOResult got = r.Body().Read(buf);
    out.append(buf.data(), got.n);
    if (out.size() > limit) return std::nullopt;
    if (got.err) {
      if (!errors::Is(*got.err, io::ErrEOF)) return std::nullopt;
      more = false;
    }
  }
  return out;
}

void plain(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=UTF-8");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The protocol's own CORS and cache headers of its HTTP answers.
void corsHeaders(http::ResponseWriter& w, const http::Request& r) {
  std::string origin = r.Header.Get("Origin");
  if (origin.empty() || origin == "null") origin = "*";
  w.Header().Set("Access-Control-Allow-Origin", origin);
  if (origin != "*") w.Header().Set("Access-Control-Allow-Credentials", "true");
  if (std::string h = r.Header.Get("Access-Control-Request-Headers"); !h.empty()) {
    w.Header().Set("Access-Control-Allow-Headers", h);
  }
}

void noCache(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store, no-cache, no-transform, must-revalidate, max-age=0");
}

bool validSegment(std::string_view s) { return !s.empty() && s.find('.') == std::string_view::npos; }

}  // namespace

std::string ArrayFrame(const std::vector<std::string>& messages) {
  std::string out = "a[";
  for (std::size_t i = 0; i < messages.size(); i++) {
    if (i > 0) out.push_back(',');
    out += util::JSONQuote(messages[i], false);
  }
  out.push_back(']');
  return out;
}

std::string CloseFrame(uint32_t code, std::string_view reason) {
  return "c[" + std::to_string(code) + "," + util::JSONQuote(reason, false) + "]";
}

Result<std::vector<std::string>> DecodeMessages(std::string_view frame) {
  auto j = nlohmann::json::parse(frame, nullptr, false);
  if (j.is_discarded()) return Unexpected(errors::New("sockjs: broken JSON encoding"));
  std::vector<std::string> out;
  if (j.is_string()) {
    out.push_back(j.get<std::string>());
    return out;
  }
  if (!j.is_array()) return Unexpected(errors::New("sockjs: frame is neither a string nor an array"));
  for (const auto& m : j) {
    if (!m.is_string()) return Unexpected(errors::New("sockjs: message is not a string"));
    out.push_back(m.get<std::string>());
  }
  return out;
}

Handler::Handler(Options opts, SessionHandler onSession)
    : opts_(std::make_shared<const Options>(std::move(opts))),
      sessions_(std::make_shared<Sessions>()),
      onSession_(std::move(onSession)) {}

void Handler::Serve(http::ResponseWriter& w, const http::Request& r, std::string_view path) const {
  if (path.empty() || path == "/") {
    plain(w, 200, "Welcome to SockJS!\n");
    return;
  }
  if (path == "/info") {
    serveInfo(w, r);
    return;
  }
  if (path.starts_with("/iframe") && path.ends_with(".html") && path.find('/', 1) == std::string_view::npos) {
    serveIframe(w, r);
    return;
  }
  // /<server>/<session>/<transport>
  std::vector<std::string_view> seg = splitOn(path.substr(1), "/");
  if (seg.size() == 3 && validSegment(seg[0]) && validSegment(seg[1])) {
    if (seg[2] == "websocket" && opts_->Websocket) {
      serveWebsocket(w, r, std::string(seg[1]));
      return;
    }
    if ((seg[2] == "xhr" || seg[2] == "xhr_streaming" || seg[2] == "xhr_send") && r.Method == "OPTIONS") {
      corsHeaders(w, r);
      w.Header().Set("Access-Control-Allow-Methods", "OPTIONS, POST");
      w.Header().Set("Access-Control-Max-Age", "31536000");
      w.WriteHeader(204);
      return;
    }
    if ((seg[2] == "xhr" || seg[2] == "xhr_streaming") && r.Method == "POST") {
      serveReceive(w, r, std::string(seg[1]), seg[2]);
      return;
    }
    if ((seg[2] == "eventsource" || seg[2] == "htmlfile" || seg[2] == "jsonp") && r.Method == "GET") {
      serveReceive(w, r, std::string(seg[1]), seg[2]);
      return;
    }
    if ((seg[2] == "xhr_send" || seg[2] == "jsonp_send") && r.Method == "POST") {
      serveSend(w, r, std::string(seg[1]), seg[2] == "jsonp_send");
      return;
    }
  }
  plain(w, 404, "404 page not found\n");
}

void Handler::serveInfo(http::ResponseWriter& w, const http::Request& r) const {
  corsHeaders(w, r);
  noCache(w);
  if (r.Method == "OPTIONS") {
    w.Header().Set("Access-Control-Allow-Methods", "OPTIONS, GET");
    w.Header().Set("Access-Control-Max-Age", "31536000");
    w.WriteHeader(204);
    return;
  }
  if (r.Method != "GET") {
    w.WriteHeader(405);
    return;
  }
  static thread_local std::mt19937 rng{std::random_device{}()};
  nlohmann::ordered_json j;
  j["websocket"] = opts_->Websocket;
  j["cookie_needed"] = false;
  j["origins"] = nlohmann::json::array({"*:*"});
  j["entropy"] = static_cast<uint32_t>(rng());
  w.Header().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(200);
  (void)w.Write(util::MarshalJSON(j, false));
}

void Handler::serveIframe(http::ResponseWriter& w, const http::Request& r) const {
  const std::string body =
      "<!DOCTYPE html>\n<html>\n<head>\n  <meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\" />\n"
      "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\" />\n  <script src=\"" +
      opts_->SockJSURL +
      "\"></script>\n  <script>\n    document.domain = document.domain;\n    SockJS.bootstrap_iframe();\n"
      "  </script>\n</head>\n<body>\n  <h2>Don't panic!</h2>\n  <p>This is a SockJS hidden iframe. It's used for "
      "cross domain magic.</p>\n</body>\n</html>";
  const std::string etag = "\"" + util::HexEncode(std::to_string(std::hash<std::string>{}(body))) + "\"";
  w.Header().Set("Cache-Control", "public, max-age=31536000");
  w.Header().Set("ETag", etag);
  if (r.Header.Get("If-None-Match") == etag) {
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=UTF-8");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void Handler::serveWebsocket(http::ResponseWriter& w, const http::Request& r, std::string sessionId) const {
  if (r.Method != "GET") {
    w.WriteHeader(405);
    return;
  }
  if (!util::EqualFoldASCII(r.Header.Get("Upgrade"), "websocket")) {
    plain(w, 400, "Can \"Upgrade\" only to \"WebSocket\".");
    return;
  }
  if (!headerHasToken(r.Header, "Connection", "upgrade")) {
    plain(w, 400, "\"Connection\" must be \"Upgrade\".");
    return;
  }
  const std::string key = r.Header.Get("Sec-WebSocket-Key");
  if (key.empty() || r.Header.Get("Sec-WebSocket-Version") != "13") {
    plain(w, 400, "Bad websocket handshake.");
    return;
  }
  if (opts_->CheckOrigin && !opts_->CheckOrigin(r)) {
    plain(w, 403, "Origin not allowed.");
    return;
  }
  std::shared_ptr<http::TakeOverReport> report;
  if (const auto* rep = r.Ctx.Value(http::kTakeOverReport)) report = *rep;
  std::string handshake = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: " +
                          acceptKey(key) + "\r\n\r\n";
  w.TakeOver([opts = opts_, onSession = onSession_, sessionId = std::move(sessionId), handshake = std::move(handshake),
              report](std::shared_ptr<http::Conn> conn, std::function<void(bool)> done) mutable {
    auto ex = http::internal::IOExecutorOf(*conn);
    if (!ex) {
      conn->Close();
      done(false);
      return;
    }
    if (report) report->Status = 101;
    std::shared_ptr<http::Conn> raw = conn;
    RunBlocking blocking = [raw](std::function<void()> work, std::function<void()> then) {
      raw->RunBlocking(std::move(work), std::move(then));
    };
    auto s = std::make_shared<wsSession>(conn, *ex, std::move(done), std::move(sessionId), opts->HeartbeatDelay);
    SessionEnv env{*ex, std::move(blocking)};
    auto run = [](std::shared_ptr<wsSession> s, std::string handshake, SessionHandler onSession, SessionEnv env,
                  std::shared_ptr<http::Conn> keep) -> awaitable<void> {
      const bool open = co_await s->Open(std::move(handshake));
      if (!open) co_return;
      co_await onSession(s, std::move(env));
      (void)keep;
    };
    asio::co_spawn(*ex, run(std::move(s), std::move(handshake), std::move(onSession), std::move(env), conn),
                   asio::detached);
  });
}

void Handler::serveReceive(http::ResponseWriter& w, const http::Request& r, std::string sessionId,
                           std::string_view transport) const {
  std::string callback;
  if (transport == "htmlfile" || transport == "jsonp") {
    auto q = util::ParseQuery(r.URL.RawQuery);
    if (q && q->contains("c") && !(*q)["c"].empty()) callback = (*q)["c"].front();
    if (callback.empty()) {
      plain(w, 500, "\"callback\" parameter required");
      return;
    }
    if (callback.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
        std::string::npos) {
      plain(w, 500, "invalid \"callback\" parameter");
      return;
    }
  }
  Framing framing = framingOf(transport, callback);
  std::shared_ptr<http::TakeOverReport> report;
  if (const auto* rep = r.Ctx.Value(http::kTakeOverReport)) report = *rep;
  std::string head = receiveHead(r, framing.contentType);
  w.TakeOver([opts = opts_, onSession = onSession_, sessions = sessions_, sessionId = std::move(sessionId),
              head = std::move(head), framing = std::move(framing), report](std::shared_ptr<http::Conn> conn,
                                                         std::function<void(bool)> done) mutable {
    auto ex = http::internal::IOExecutorOf(*conn);
    if (!ex) {
      conn->Close();
      done(false);
      return;
    }
    if (report) report->Status = 200;
    std::shared_ptr<httpSession> session;
    bool opened = false;
    {
      std::lock_guard lock(sessions->mu);
      auto it = sessions->byId.find(sessionId);
      if (it != sessions->byId.end()) {
        session = it->second;
      } else {
        session = std::make_shared<httpSession>(sessionId, *ex, opts, sessions);
        sessions->byId.emplace(sessionId, session);
        opened = true;
      }
    }
    if (opened) {
      std::shared_ptr<http::Conn> keep = conn;
      RunBlocking blocking = [keep](std::function<void()> work, std::function<void()> then) {
        keep->RunBlocking(std::move(work), std::move(then));
      };
      SessionEnv env{*ex, std::move(blocking)};
      asio::co_spawn(*ex, onSession(session, std::move(env)), asio::detached);
    }
    auto rc = std::make_shared<receiver>(conn, *ex, std::move(done), session, opts, std::move(framing));
    asio::co_spawn(*ex, receiver::Run(rc, std::move(head), opened), asio::detached);
  });
}

void Handler::serveSend(http::ResponseWriter& w, const http::Request& r, const std::string& sessionId,
                        bool jsonp) const {
  std::shared_ptr<httpSession> session;
  {
    std::lock_guard lock(sessions_->mu);
    auto it = sessions_->byId.find(sessionId);
    if (it != sessions_->byId.end()) session = it->second;
  }
  if (!session) {
    plain(w, 404, "404 page not found\n");
    return;
  }
  corsHeaders(w, r);
  noCache(w);
  auto body = readBody(r, kMaxMessage);
  if (!body || body->empty()) {
    plain(w, 500, "Payload expected.");
    return;
  }
  if (jsonp && r.Header.Get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    auto form = util::ParseQuery(*body);
    if (!form || !form->contains("d") || (*form)["d"].empty() || (*form)["d"].front().empty()) {
      plain(w, 500, "Payload expected.");
      return;
    }
    *body = (*form)["d"].front();
  }
  auto msgs = DecodeMessages(*body);
  if (!msgs) {
    plain(w, 500, "Broken JSON encoding.");
    return;
  }
  if (!session->Deliver(std::move(*msgs))) {
    plain(w, 404, "404 page not found\n");
    return;
  }
  if (jsonp) {
    plain(w, 200, "ok");
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=UTF-8");
  w.WriteHeader(204);
}

}  // namespace halyard::sockjs
