// The exchanges of connections over TLS over a Unix socket, in a unit apart from the
// rest of the connection.
#include "http/internal/connection_exchange.h"

namespace halyard::http::internal {

HY_HTTP_CONNECTION_EXCHANGE(TLSUnixStream);

}  // namespace halyard::http::internal
