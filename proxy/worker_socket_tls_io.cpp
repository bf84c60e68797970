// Reads and writes of the SockJS proxy's websocket to workers over TLS: half
// of the transport's compile time, in a unit apart from its dial.
#include "proxy/internal/worker_socket_io.h"
#include "proxy/internal/worker_socket_tls.h"

namespace halyard::proxy::internal::wsimpl {

template asio::awaitable<WorkerSocket::ReadResult> Socket<TLSStream>::Read();
template asio::awaitable<error_code> Socket<TLSStream>::Write(std::string);

}  // namespace halyard::proxy::internal::wsimpl
