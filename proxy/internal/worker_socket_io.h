// The reads and writes of a worker's websocket: the longest templates of a
// transport, compiled apart from its dial where that unit was too long.
#pragma once

#include "proxy/internal/worker_socket_impl.h"

namespace halyard::proxy::internal {

namespace wsimpl {

template <class Stream>
asio::awaitable<WorkerSocket::ReadResult> Socket<Stream>::Read() {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
  ReadResult out;
  out.ec = ec;
  if (!ec) {
    out.text = beast::buffers_to_string(buf.data());
    co_return out;
  }
  websocket::close_reason reason;
  if (ec == websocket::error::closed) reason = ws_.reason();
  out.normalEnd = normalClose(ec, reason);
  out.why = ec == websocket::error::closed ? Sprintf("close %d %s", reason.code, std::string(reason.reason.c_str()))
                                           : ec.message();
  co_return out;
}

template <class Stream>
asio::awaitable<error_code> Socket<Stream>::Write(std::string text) {
  ws_.text(true);
  auto [ec, n] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace wsimpl

}  // namespace halyard::proxy::internal
