// The main line of exchanges with workers over TLS.
#include "proxy/internal/session_run.h"

namespace halyard::proxy::internal {

HY_PROXY_SESSION_RUN(TLSStream);

}  // namespace halyard::proxy::internal
