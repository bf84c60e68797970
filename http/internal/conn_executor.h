// The I/O executor of a taken-over connection, for data-plane code that runs
// sockets of its own beside it (the proxy): work on the same executor needs no
// locks against the connection's callbacks.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <optional>

#include "http/conn.h"

namespace halyard::http::internal {

// Implemented by the listeners' taken-over connections.
class ExecutorSource {
 public:
  virtual ~ExecutorSource() = default;
  virtual boost::asio::any_io_executor IOExecutor() const = 0;
};

// The executor of conn; none when conn does not come from a listener.
inline std::optional<boost::asio::any_io_executor> IOExecutorOf(const Conn& conn) {
  if (const auto* src = conn.executorSource()) return src->IOExecutor();
  return std::nullopt;
}

}  // namespace halyard::http::internal
