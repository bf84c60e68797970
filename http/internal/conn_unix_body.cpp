// Request and response bodies of connections over a Unix socket.
#include "http/internal/connection_body.h"

namespace halyard::http::internal {

HY_HTTP_CONNECTION_BODIES(UnixStream);

}  // namespace halyard::http::internal
