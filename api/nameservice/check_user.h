// The caller check of the name-service endpoints: a content host reads the
// server's POSIX accounts through a dedicated viewer or a scoped service
// token (which the route's scope wrapper lets past this check), never as a
// publisher or administrator.
#pragma once

#include "util/context.h"
#include "util/errors.h"

namespace halyard::api::nameservice {

// DemandsUser, then API error 22 with the name-service message for every
// role but "viewer".
[[nodiscard]] Status CheckUser(const Context& ctx);

}  // namespace halyard::api::nameservice
