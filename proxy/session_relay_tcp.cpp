// Request bodies and tunnels with workers over plain TCP.
#include "proxy/internal/session_relay.h"

namespace halyard::proxy::internal {

HY_PROXY_SESSION_RELAY(TCPStream);

}  // namespace halyard::proxy::internal
