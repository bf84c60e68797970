// GET /__api__/v1/permissions: the access policy's permission catalogue, for
// any signed-in user while the role-based policy is switched on.
#pragma once

#include "api/router/invoker/invoker.h"

namespace halyard::api::rbacpermissions::v1 {

// {"permissions":[{"resource","action","permission","description"}...]} in
// the registry's order, "permission" being "resource:action".
router::invoker::InvokerFactory NewListFactory();

}  // namespace halyard::api::rbacpermissions::v1
