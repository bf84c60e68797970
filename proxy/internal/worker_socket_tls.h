// The stream of the SockJS proxy's websocket to workers over TLS, named once
// for its dial and for its reads and writes.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "proxy/internal/worker_socket_impl.h"

namespace halyard::proxy::internal::wsimpl {

using TLSStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace halyard::proxy::internal::wsimpl
