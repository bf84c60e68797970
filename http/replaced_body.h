// A request body rewritten by a filter, for handlers that take the
// connection over: they send these bytes in place of the body on the wire.
#pragma once

#include <memory>
#include <string>

#include "util/context.h"

namespace halyard::http {

// Set in the request's context by a filter that replaced the body (it also
// replaces Request::body and ContentLength for handlers that read it). The
// original body may still sit on the connection, so a take-over that sends
// the replacement must not reuse the client connection.
extern const ContextKey<std::shared_ptr<const std::string>> kReplacedBody;

}  // namespace halyard::http
