// The websocket handshake with workers over TLS, in a unit apart from its
// dial.
#include "proxy/internal/worker_socket_handshake.h"
#include "proxy/internal/worker_socket_tls.h"

namespace halyard::proxy::internal::wsimpl {

template asio::awaitable<Result<std::shared_ptr<WorkerSocket>>> handshake(std::shared_ptr<Socket<TLSStream>>,
                                                                          const WorkerDial&);

}  // namespace halyard::proxy::internal::wsimpl
