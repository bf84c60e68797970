// Connections over TLS over TCP.
#include "http/internal/connection.h"

namespace halyard::http::internal {

template void startConnection(std::shared_ptr<ServerImpl>, TLSTCPStream, std::string, bool, AddressSlot);

}  // namespace halyard::http::internal
