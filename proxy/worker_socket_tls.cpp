// The SockJS proxy's websocket to workers over TLS: its dial. Its websocket
// handshake compiles in worker_socket_tls_handshake.cpp, its reads and
// writes in worker_socket_tls_io.cpp.
#include <boost/asio/this_coro.hpp>

#include "proxy/internal/worker_socket_tls.h"

namespace halyard::proxy::internal {

using namespace wsimpl;

// Builds the connection from the bottom up: TCP to the first endpoint that accepts, then TLS, then
// the websocket handshake. A failed step returns its error and skips the later ones.
asio::awaitable<Result<std::shared_ptr<WorkerSocket>>> DialWorkerTLS(WorkerDial t, std::vector<tcp::endpoint> eps) {
  namespace ssl = asio::ssl;
  auto ex = co_await asio::this_coro::executor;
  auto ctx = ClientContext(t.tlsConfig);
  auto c = std::make_shared<Socket<TLSStream>>(ctx, ex, *ctx);
  auto& tlsStream = c->ws().next_layer();
  std::string name = t.tlsConfig.serverName.empty() ? t.host : t.tlsConfig.serverName;
  SSL_set_tlsext_host_name(tlsStream.native_handle(), name.c_str());
  if (!t.tlsConfig.insecureSkipVerify) tlsStream.set_verify_callback(ssl::host_name_verification(name));
  auto& lowest = beast::get_lowest_layer(c->ws());
  lowest.expires_after(kConnectTimeout);
  auto [cec, ep] = co_await lowest.async_connect(eps, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Unexpected(Errorf("dial tcp %s:%s: %s", t.host, t.port, cec.message()));
  // Replaces the connect deadline, so the TLS handshake gets ten seconds of its own however long
  // connecting took. An overrun shows up as an error in hec.
  lowest.expires_after(std::chrono::seconds(10));
  auto [hec] = co_await tlsStream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return Unexpected(Errorf("tls handshake with %s:%s: %s", t.host, t.port, hec.message()));
  // The deadline belongs to the TCP layer under the websocket; left set, it would cut off later
  // reads on a quiet session.
  lowest.expires_never();
  co_return co_await handshake(c, t);
}

}  // namespace halyard::proxy::internal
