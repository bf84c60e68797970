// The ping service: load balancers and clients ask "/__ping__" whether the
// server answers.
#pragma once

#include "services/service.h"

namespace halyard::services::ping {

// Accepts exactly "/__ping__" or "/__ping__/" from anyone and answers 200
// "{}" as JSON that is never cached.
ServiceFactory NewServiceFactory();

}  // namespace halyard::services::ping
