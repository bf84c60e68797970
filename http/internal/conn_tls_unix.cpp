// Connections over TLS over a Unix socket.
#include "http/internal/connection.h"

namespace halyard::http::internal {

template void startConnection(std::shared_ptr<ServerImpl>, TLSUnixStream, std::string, bool, AddressSlot);

}  // namespace halyard::http::internal
