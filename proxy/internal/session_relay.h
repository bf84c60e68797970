// The client's body pumped to the worker, and the tunnel after a protocol switch.
// Included only by the units that compile it for one stream type each.
#pragma once

#include "proxy/internal/session.h"
#include "util/blocking.h"
#include "util/errors.h"

namespace halyard::proxy::internal {

// g++ 12 takes the frame's own operator new and delete for a mismatch once
// this coroutine is compiled out of line; they are the pair asio declares.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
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
#pragma GCC diagnostic pop

// Where a tunnel on this thread reads what has come: a tunnel waits for its
// peer's first byte alone, takes the rest here without waiting and sends it
// on at once, so that an open tunnel holds no buffer of its own. Valid only
// until the reader's next wait.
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
awaitable<bool> Session<Stream>::tunnel() {
  while (pumpRunning_) co_await pumpDone_->async_wait(asio::as_tuple(use_awaitable));
  auto self = this->shared_from_this();
  // Bytes the worker sent right behind its head come first.
  std::string ahead = beast::buffers_to_string(buf_.data());
  buf_.consume(buf_.size());
  // A tunnel may live for hours and holds none of what the head needed.
  buf_.shrink_to_fit();
  parser_.reset();
  fields_.reset();
  conn_->ReleaseReadAhead();
  std::string().swap(x_->head);
  // The rest of a TLS record cannot be taken without waiting: such a side
  // keeps room of its own.
  if constexpr (!std::is_same_v<Stream, TCPStream>) upOwn_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  if (!conn_->TryRead({})) clientOwn_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  relayDone_.emplace(stream_.get_executor(), Clock::time_point::max());
  relaysLeft_ = 2;
  readClient(self);
  bool ok = true;
  if (!ahead.empty()) {
    std::string_view first = ahead;
    ok = co_await clientWrite(first);
    if (ok) x_->outcome.Bytes += static_cast<int64_t>(ahead.size());
  }
  if (ok) {
    readUp(self);
  } else {
    relayEnded();
  }
  while (relaysLeft_ > 0) co_await relayDone_->async_wait(asio::as_tuple(use_awaitable));
  co_return false;
}

template <class Stream>
void Session<Stream>::relayEnded() {
  cancelUpstream();
  conn_->Close();
  if (--relaysLeft_ == 0) relayDone_->cancel();
}

template <class Stream>
void Session<Stream>::readUp(std::shared_ptr<Session> self) {
  arm();
  const std::span<char> into = upOwn_ ? std::span<char>(upOwn_.get(), kBufferSize) : std::span<char>(&upFirst_, 1);
  stream_.async_read_some(asio::buffer(into.data(), into.size()), [self = std::move(self), into](error_code ec, size_t n) mutable {
    Session& s = *self;
    if (n == 0) return s.relayEnded();
    if (s.upOwn_) return s.toClient(std::move(self), std::string_view(into.data(), n), static_cast<bool>(ec));
    std::span<char> room = relayRoom();
    room[0] = s.upFirst_;
    const RoomRead more = roomRecv(s.socket().native_handle(), room.subspan(1));
    s.toClient(std::move(self), std::string_view(room.data(), 1 + more.n), more.ended);
  });
}

template <class Stream>
void Session<Stream>::toClient(std::shared_ptr<Session> self, std::string_view data, bool ended) {
  const size_t early = conn_->TryWrite(data);
  if (early == data.size()) {
    x_->outcome.Bytes += static_cast<int64_t>(data.size());
    if (ended) return relayEnded();
    return readUp(std::move(self));
  }
  // What the client does not take at once leaves the room before the wait.
  std::string_view rest = data.substr(early);
  if (!upOwn_) rest = upRest_.assign(rest);
  conn_->AsyncWrite(rest, deadline(), [self = std::move(self), bytes = data.size(), ended](io::IOResult r) mutable {
    Session& s = *self;
    std::string().swap(s.upRest_);
    if (!r) {
      s.clientGone_ = true;
      return s.relayEnded();
    }
    s.x_->outcome.Bytes += static_cast<int64_t>(bytes);
    if (ended) return s.relayEnded();
    s.readUp(std::move(self));
  });
}

template <class Stream>
void Session<Stream>::readClient(std::shared_ptr<Session> self) {
  const std::span<char> into = clientOwn_ ? std::span<char>(clientOwn_.get(), kBufferSize) : std::span<char>(&clientFirst_, 1);
  // Bytes the connection read ahead complete the read inside the call: the
  // rest runs from the executor, as a fresh read's would.
  auto done = [self = std::move(self), into](io::IOResult r) mutable {
    auto ex = self->stream_.get_executor();
    asio::post(ex, [self = std::move(self), into, r = std::move(r)]() mutable {
      Session& s = *self;
      if (r.n == 0) return s.relayEnded();
      if (s.clientOwn_) return s.toUp(std::move(self), std::string_view(into.data(), r.n), !r);
      std::span<char> room = relayRoom();
      room[0] = s.clientFirst_;
      size_t got = 1;
      bool ended = false;
      if (auto more = s.conn_->TryRead(room.subspan(1))) {
        got += more->n;
        ended = more->err && !errors::Is(*more->err, util::ErrWouldBlock);
      }
      s.toUp(std::move(self), std::string_view(room.data(), got), ended);
    });
  };
  conn_->AsyncRead(into, deadline(), std::move(done));
}

template <class Stream>
void Session<Stream>::toUp(std::shared_ptr<Session> self, std::string_view data, bool ended) {
  const size_t early = sendNow(data);
  if (early == data.size()) {
    if (ended) return relayEnded();
    return readClient(std::move(self));
  }
  std::string_view rest = data.substr(early);
  if (!clientOwn_) rest = clientRest_.assign(rest);
  arm();
  asio::async_write(stream_, asio::buffer(rest.data(), rest.size()), [self = std::move(self), ended](error_code ec, size_t) mutable {
    Session& s = *self;
    std::string().swap(s.clientRest_);
    if (ec || ended) return s.relayEnded();
    s.readClient(std::move(self));
  });
}

#define HY_PROXY_SESSION_RELAY(S) \
  template awaitable<void> Session<S>::pumpBody(std::shared_ptr<Session<S>>); \
  template awaitable<bool> Session<S>::tunnel()

}  // namespace halyard::proxy::internal
