// The TLS client context for workers served over https or wss, shared by the
// HTTP proxy and the websocket proxy.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "proxy/reverse_proxy.h"

namespace halyard::proxy::internal {

// Bad trust settings show up as a failed handshake.
std::shared_ptr<boost::asio::ssl::context> ClientContext(const TLSClientConfig& cfg);

}  // namespace halyard::proxy::internal
