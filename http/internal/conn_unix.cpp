// Connections over a Unix socket.
#include "http/internal/connection_exchange.h"

namespace halyard::http::internal {

template void startConnection(std::shared_ptr<ServerImpl>, UnixStream, std::string, bool, AddressSlot);
HY_HTTP_CONNECTION_EXCHANGE(UnixStream);

}  // namespace halyard::http::internal
