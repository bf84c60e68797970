// Connecting with workers over TLS.
#include "proxy/internal/session_connect.h"

namespace halyard::proxy::internal {

HY_PROXY_SESSION_CONNECT(TLSStream);

}  // namespace halyard::proxy::internal
