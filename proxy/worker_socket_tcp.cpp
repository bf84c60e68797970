// The SockJS proxy's websocket to workers over TCP: its dial and handshake,
// and the dial that picks the transport. Its reads and writes compile in
// worker_socket_tcp_io.cpp.
#include <boost/asio/this_coro.hpp>

#include "proxy/internal/worker_socket_handshake.h"

namespace halyard::proxy::internal {

using namespace wsimpl;

// g++ 12 takes the frame's own operator new and delete for a mismatch in
// this coroutine; they are the pair asio declares.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::shared_ptr<WorkerSocket>>> DialWorker(WorkerDial t) {
  auto ex = co_await asio::this_coro::executor;
  error_code parsed;
  auto addr = asio::ip::make_address(t.host, parsed);
  std::vector<tcp::endpoint> eps;
  if (!parsed) {
    eps.emplace_back(addr, static_cast<unsigned short>(std::stoi(t.port)));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Unexpected(Errorf("dial tcp %s:%s: %s", t.host, t.port, rec.message()));
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  if (t.tls) co_return co_await DialWorkerTLS(std::move(t), std::move(eps));
  co_return co_await DialWorkerTCP(std::move(t), std::move(eps));
}
#pragma GCC diagnostic pop

asio::awaitable<Result<std::shared_ptr<WorkerSocket>>> DialWorkerTCP(WorkerDial t, std::vector<tcp::endpoint> eps) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Socket<beast::tcp_stream>>(nullptr, ex);
  auto& lowest = beast::get_lowest_layer(c->ws());
  lowest.expires_after(kConnectTimeout);
  auto [cec, ep] = co_await lowest.async_connect(eps, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return Unexpected(Errorf("dial tcp %s:%s: %s", t.host, t.port, cec.message()));
  lowest.expires_never();
  co_return co_await handshake(c, t);
}

}  // namespace halyard::proxy::internal
