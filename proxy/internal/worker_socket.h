// The SockJS proxy's websocket to a content worker, over TCP or TLS. Each
// transport compiles in units of its own (worker_socket_tcp*.cpp,
// worker_socket_tls*.cpp: the dial, the handshake, the reads and writes):
// the websocket stream's templates were most of the proxy's build time in
// one unit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "proxy/internal/tls_client.h"
#include "util/errors.h"
#include "util/http_header.h"

namespace halyard::proxy::internal {

class WorkerSocket {
 public:
  virtual ~WorkerSocket() = default;
  struct ReadResult {
    boost::system::error_code ec;
    std::string text;
    // On an error: whether it is a normal end of the worker's side (end of
    // stream, a close with 1000, 1001 or 1005, or this side's own close),
    // and else what went wrong, with the worker's close frame if it sent one.
    bool normalEnd = false;
    std::string why;
  };
  // One whole message, text or binary.
  virtual boost::asio::awaitable<ReadResult> Read() = 0;
  virtual boost::asio::awaitable<boost::system::error_code> Write(std::string text) = 0;
  // Closes the socket: pending reads and writes end.
  virtual void Close() = 0;
};

struct WorkerDial {
  std::string host, port, path;
  bool tls = false;
  TLSClientConfig tlsConfig;
  util::Header header;
  std::chrono::nanoseconds handshakeTimeout{0};  // zero: none
};

// Resolves the worker's host, connects and makes the websocket handshake.
boost::asio::awaitable<Result<std::shared_ptr<WorkerSocket>>> DialWorker(WorkerDial t);

// The transports' halves of DialWorker, one a unit.
boost::asio::awaitable<Result<std::shared_ptr<WorkerSocket>>> DialWorkerTCP(
    WorkerDial t, std::vector<boost::asio::ip::tcp::endpoint> eps);
boost::asio::awaitable<Result<std::shared_ptr<WorkerSocket>>> DialWorkerTLS(
    WorkerDial t, std::vector<boost::asio::ip::tcp::endpoint> eps);

}  // namespace halyard::proxy::internal
