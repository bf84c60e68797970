// The main line of exchanges with workers over plain TCP.
#include "proxy/internal/session_run.h"

namespace halyard::proxy::internal {

HY_PROXY_SESSION_RUN(TCPStream);

}  // namespace halyard::proxy::internal
