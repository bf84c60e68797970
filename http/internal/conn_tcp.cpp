// Connections over TCP.
#include "http/internal/connection_exchange.h"

namespace halyard::http::internal {

// Compiles connection start-up and exchanges for TCPStream; conn_tcp_body.cpp must supply the body
// code.
template void startConnection(std::shared_ptr<ServerImpl>, TCPStream, std::string, bool, AddressSlot);
HY_HTTP_CONNECTION_EXCHANGE(TCPStream);

}  // namespace halyard::http::internal
