// Request and response bodies of connections over TLS over a Unix socket.
#include "http/internal/connection_body.h"

namespace halyard::http::internal {

HY_HTTP_CONNECTION_BODIES(TLSUnixStream);

}  // namespace halyard::http::internal
