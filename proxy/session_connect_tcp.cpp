// Connecting with workers over plain TCP.
#include "proxy/internal/session_connect.h"

namespace halyard::proxy::internal {

HY_PROXY_SESSION_CONNECT(TCPStream);

}  // namespace halyard::proxy::internal
