// Reads and writes of the SockJS proxy's websocket to workers over TCP, in a
// unit apart from its dial.
#include "proxy/internal/worker_socket_io.h"

namespace halyard::proxy::internal::wsimpl {

template asio::awaitable<WorkerSocket::ReadResult> Socket<beast::tcp_stream>::Read();
template asio::awaitable<error_code> Socket<beast::tcp_stream>::Write(std::string);

}  // namespace halyard::proxy::internal::wsimpl
