// Request bodies and tunnels with workers over TLS.
#include "proxy/internal/session_relay.h"

namespace halyard::proxy::internal {

HY_PROXY_SESSION_RELAY(TLSStream);

}  // namespace halyard::proxy::internal
