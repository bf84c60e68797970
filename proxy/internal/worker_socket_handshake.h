// The websocket handshake with a worker: with its reads and writes, the
// longest templates of a transport, so each transport compiles it in a unit
// of its own (worker_socket_tcp_handshake.cpp, worker_socket_tls_handshake.cpp).
#pragma once

#include "proxy/internal/worker_socket_impl.h"

namespace halyard::proxy::internal {

namespace wsimpl {

template <class Stream>
asio::awaitable<Result<std::shared_ptr<WorkerSocket>>> handshake(std::shared_ptr<Socket<Stream>> c,
                                                                 const WorkerDial& t) {
  auto& ws = c->ws();
  ws.read_message_max(0);
  ws.auto_fragment(false);
  websocket::stream_base::timeout to = websocket::stream_base::timeout::suggested(beast::role_type::client);
  to.handshake_timeout = t.handshakeTimeout.count() > 0
                             ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(t.handshakeTimeout)
                             : websocket::stream_base::none();
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  util::Header header = t.header;
  auto decorate = [header](websocket::request_type& req) {
    for (const auto& [name, values] : header) {
      for (const auto& v : values) req.insert(name, v);
    }
  };
  ws.set_option(websocket::stream_base::decorator(decorate));
  std::string hostHeader = t.host + ":" + t.port;
  auto [ec] = co_await ws.async_handshake(hostHeader, t.path, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Unexpected(Errorf("websocket handshake with %s: %s", hostHeader, ec.message()));
  co_return std::shared_ptr<WorkerSocket>(c);
}

}  // namespace wsimpl

}  // namespace halyard::proxy::internal
