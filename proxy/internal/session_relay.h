// The client's body pumped to the worker, and the tunnel after a protocol switch.
// Included only by the units that compile it for one stream type each.
#pragma once

#include "proxy/internal/session.h"
#include "util/blocking.h"
#include "util/errors.h"

namespace halyard::proxy::internal {

template <class Stream>
awaitable<void> Session<Stream>::pumpBody(std::shared_ptr<Session> /*keep*/) {
  struct Ended {
    Session* s;
    ~Ended() { s->pumpEnded(); }
  } ended{this};
  if (x_->replacedBody) {
    error_code ec = co_await upWrite(*x_->replacedBody);
    if (!ec) pumped_ = true;
    co_return;
  }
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
    const bool held = pending.size() < http::internal::kMinChunkedInput;
    size_t used = held ? 0 : p.put(asio::buffer(pending), ec);
    if (held) ec = bhttp::error::need_more;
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

template <class Stream>
awaitable<bool> Session<Stream>::tunnel() {
  while (pumpRunning_) co_await pumpDone_->async_wait(asio::as_tuple(use_awaitable));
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
  // A tunnel may live for hours and holds none of what the head needed.
  buf_.shrink_to_fit();
  parser_.reset();
  fields_.reset();
  conn_->ReleaseReadAhead();
  asio::co_spawn(ex, upToClient(self, std::move(ahead)), end);
  asio::co_spawn(ex, clientToUp(self), end);
  while (*left > 0) co_await both->async_wait(asio::as_tuple(use_awaitable));
  co_return false;
}

// Where a tunnel on this thread reads what has come: a tunnel waits for its
// peer's first byte alone, takes the rest here without waiting and sends it
// on at once, so that an open tunnel holds no buffer of its own. Valid only
// until the reader's next suspension.
inline std::span<char> relayRoom() {
  thread_local std::array<char, kBufferSize> room;
  return room;
}

// A read of the rest into relayRoom after the first byte: the bytes, or
// whether the stream ended (or failed) instead.
struct RoomRead {
  size_t n = 0;
  bool ended = false;
};

inline RoomRead roomRecv(int fd, std::span<char> into) {
  const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
  if (n > 0) return {static_cast<size_t>(n), false};
  return {0, n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)};
}

template <class Stream>
awaitable<void> Session<Stream>::upToClient(std::shared_ptr<Session> /*keep*/, std::string ahead) {
  if (!ahead.empty()) {
    std::string_view first = ahead;
    bool ok = co_await clientWrite(first);
    if (!ok) co_return;
    x_->outcome.Bytes += static_cast<int64_t>(ahead.size());
  }
  // The rest of a TLS record cannot be taken without waiting: that stream
  // keeps room of its own.
  std::unique_ptr<char[]> own;
  if constexpr (!std::is_same_v<Stream, TCPStream>) own = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    arm();
    std::span<char> into = own ? std::span<char>(own.get(), kBufferSize) : std::span<char>(&upFirst_, 1);
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()), asio::as_tuple(use_awaitable));
    if (n == 0) co_return;
    std::string_view data(into.data(), n);
    bool ended = static_cast<bool>(ec);
    if (!own) {
      std::span<char> room = relayRoom();
      room[0] = upFirst_;
      RoomRead more = roomRecv(socket().native_handle(), room.subspan(1));
      data = std::string_view(room.data(), 1 + more.n);
      ended = more.ended;
    }
    // What the client does not take at once is copied out of the room
    // before this waits.
    const size_t early = conn_->TryWrite(data);
    if (early < data.size()) {
      std::string rest(data.substr(early));
      io::IOResult r = co_await writeToClient(rest);
      if (!r) {
        clientGone_ = true;
        co_return;
      }
    }
    x_->outcome.Bytes += static_cast<int64_t>(data.size());
    if (ended) co_return;
  }
}

template <class Stream>
awaitable<void> Session<Stream>::clientToUp(std::shared_ptr<Session> /*keep*/) {
  std::unique_ptr<char[]> own;
  if (!conn_->TryRead({})) own = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    std::span<char> into = own ? std::span<char>(own.get(), kBufferSize) : std::span<char>(&clientFirst_, 1);
    auto rd = co_await clientRead(into);
    if (rd.n == 0) co_return;
    std::string_view data(into.data(), rd.n);
    bool ended = !rd;
    if (!own) {
      std::span<char> room = relayRoom();
      room[0] = clientFirst_;
      size_t got = 1;
      if (auto more = conn_->TryRead(room.subspan(1))) {
        got += more->n;
        ended = more->err && !errors::Is(*more->err, util::ErrWouldBlock);
      }
      data = std::string_view(room.data(), got);
    }
    const size_t early = sendNow(data);
    if (early < data.size()) {
      std::string rest(data.substr(early));
      error_code ec = co_await upWrite(rest);
      if (ec) co_return;
    }
    if (ended) co_return;
  }
}

#define HY_PROXY_SESSION_RELAY(S) \
  template awaitable<void> Session<S>::pumpBody(std::shared_ptr<Session<S>>); \
  template awaitable<bool> Session<S>::tunnel(); \
  template awaitable<void> Session<S>::upToClient(std::shared_ptr<Session<S>>, std::string); \
  template awaitable<void> Session<S>::clientToUp(std::shared_ptr<Session<S>>)

}  // namespace halyard::proxy::internal
