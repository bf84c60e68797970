// Connections over TCP.
#include "http/internal/connection.h"

namespace halyard::http::internal {

template void startConnection(std::shared_ptr<ServerImpl>, TCPStream, std::string, bool);

}  // namespace halyard::http::internal
