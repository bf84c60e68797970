// Request and response bodies of connections over TCP.
#include "http/internal/connection_body.h"

namespace halyard::http::internal {

HY_HTTP_CONNECTION_BODIES(TCPStream);

}  // namespace halyard::http::internal
