// Connecting to the worker: lookup, each address in turn, the TLS handshake.
// Included only by the units that compile it for one stream type each.
#pragma once

#include "proxy/internal/session.h"

namespace halyard::proxy::internal {

template <class Stream>
awaitable<std::string> Session<Stream>::connect() {
  auto ex = co_await asio::this_coro::executor;
  auto& lowest = beast::get_lowest_layer(stream_);
  if (x_->trace) x_->Trace("Get conn: %s", target());
  if (!x_->transport.unixSocket.empty()) co_return connectUnix();
  // The connect time-out covers the lookup and all addresses.
  const auto connectTimeout = x_->transport.connectTimeout;
  const Clock::time_point deadline =
      connectTimeout.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(connectTimeout)
                                 : Clock::time_point::max();
  // Workers are named by address: those skip the resolver and its thread.
  // A thread's exchanges mostly go to the same few workers: the last text
  // parsed is kept with its address.
  thread_local std::string lastHost;
  thread_local asio::ip::address lastAddress;
  error_code parsed;
  asio::ip::address literal;
  if (!lastHost.empty() && x_->host == lastHost) {
    literal = lastAddress;
  } else {
    literal = asio::ip::make_address(x_->host, parsed);
    if (!parsed) {
      lastHost = x_->host;
      lastAddress = literal;
    }
  }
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
  bool loopback = false;
  for (const tcp::endpoint& ep : endpoints) {
    loopback = ep.address().is_loopback();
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
  // Nagle's algorithm only holds a small segment back while an earlier
  // small one is unacknowledged: a plain request without a body leaves in
  // one write with nothing after it, so only bodies, tunnels and TLS's
  // back-to-back records need the option (a system call a request saved).
  // A body small enough to leave with the head whole is the same.
  const bool oneWrite = std::is_same_v<Stream, beast::tcp_stream> && !x_->upgrade &&
                        (x_->body == BodyKind::None ||
                         (!bodyAhead_.empty() && x_->head.size() + bodyAhead_.size() <= kBufferSize));
  if (!oneWrite) socket().set_option(tcp::no_delay(true), ignored);
  // The kernel answers keep-alive probes itself, so over loopback they
  // can never find a peer gone: three system calls a request for nothing.
  if (!loopback) {
    socket().set_option(asio::socket_base::keep_alive(true), ignored);
    int secs = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(x_->transport.keepAlive).count());
    if (secs > 0) {
      ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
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

template <class Stream>
std::string Session<Stream>::connectUnix() {
  const std::string& path = x_->transport.unixSocket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Sprintf("dial unix %s: socket path too long", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Sprintf("dial unix %s: %s", path, error_code(errno, asio::error::get_system_category()).message());
  // A Unix connect completes or fails at once (EAGAIN is a full backlog),
  // so nothing waits on the I/O thread.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return Sprintf("dial unix %s: %s", path, error_code(e, asio::error::get_system_category()).message());
  }
  // The stream only reads, writes and shuts down its descriptor, which a
  // Unix stream socket serves as a TCP one does.
  if (error_code ec = http::internal::AdoptNonBlocking(socket(), tcp::v4(), fd)) {
    ::close(fd);
    return Sprintf("dial unix %s: %s", path, ec.message());
  }
  return "";
}

template <class Stream>
error_code Session<Stream>::startConnect(const tcp::endpoint& ep, bool& waiting) {
  waiting = false;
  auto& sock = socket();
  // Created non-blocking, so that the reactor sets nothing more on it.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return error_code(errno, asio::error::get_system_category());
  if (error_code ec = http::internal::AdoptNonBlocking(sock, ep.protocol(), fd)) {
    ::close(fd);
    return ec;
  }
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return error_code();
  if (errno != EINPROGRESS) return error_code(errno, asio::error::get_system_category());
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // The head is offered at once: the socket takes it only once
    // connected, and refuses it with EAGAIN while the handshake is under
    // way, which tells the state without asking for it.
    if (sendHead() > 0) {
      // Nothing of the answer can be there yet, and no wait has run since
      // the socket joined the reactor (which could have taken the news of
      // an answer sent early): the first read waits for it.
      http::internal::WaitBeforeFirstRead(sock);
      return error_code();
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      waiting = true;
      return error_code();
    }
    if (e != EPIPE) return error_code(e, asio::error::get_system_category());
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError != 0) {
      return error_code(soError, asio::error::get_system_category());
    }
    return error_code(e, asio::error::get_system_category());
  }
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_ESTABLISHED) {
    return error_code();
  }
  waiting = true;
  return error_code();
}

template <class Stream>
awaitable<error_code> Session<Stream>::awaitConnect(Clock::time_point deadline) {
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

#define HY_PROXY_SESSION_CONNECT(S) \
  template awaitable<std::string> Session<S>::connect(); \
  template std::string Session<S>::connectUnix(); \
  template error_code Session<S>::startConnect(const tcp::endpoint&, bool&); \
  template awaitable<error_code> Session<S>::awaitConnect(Clock::time_point)

}  // namespace halyard::proxy::internal
