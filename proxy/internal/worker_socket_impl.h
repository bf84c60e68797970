// The websocket to a worker for one stream type. Included only by the units
// that compile it for one transport each.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "proxy/internal/worker_socket.h"
#include "util/fmt.h"

namespace halyard::proxy::internal {

namespace wsimpl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

// The HTTP proxy's connect time-out also bounds the websocket's dial.
inline constexpr auto kConnectTimeout = std::chrono::seconds(30);

inline bool normalClose(const error_code& ec, const websocket::close_reason& reason) {
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return true;
  if (ec == websocket::error::closed) {
    auto code = reason.code;
    return code == websocket::close_code::normal || code == websocket::close_code::going_away ||
           code == websocket::close_code::none || code == 1005;
  }
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

template <class Stream>
class Socket final : public WorkerSocket {
 public:
  template <class... Args>
  explicit Socket(std::shared_ptr<asio::ssl::context> ctx, Args&&... args)
      : ctx_(std::move(ctx)), ws_(std::forward<Args>(args)...) {}
  websocket::stream<Stream>& ws() { return ws_; }

  // Defined in worker_socket_io.h, which the unit of each transport
  // includes or instantiates.
  asio::awaitable<ReadResult> Read() override;
  asio::awaitable<error_code> Write(std::string text) override;
  void Close() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream that points at it
  websocket::stream<Stream> ws_;
};

// The websocket handshake, defined in worker_socket_handshake.h and compiled
// in a unit of its own for each transport.
template <class Stream>
asio::awaitable<Result<std::shared_ptr<WorkerSocket>>> handshake(std::shared_ptr<Socket<Stream>> c,
                                                                 const WorkerDial& t);

}  // namespace wsimpl

}  // namespace halyard::proxy::internal
