// GET /__api__/v1/groups pages through the stored groups, with an optional
// prefix of their names, unique ids or DNs.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "auth/authcontext/provider.h"
#include "store/store.h"

namespace halyard::api::groups::v1 {

// A prefix of blanks lists every group; a non-blank one filters untrimmed.
// A restricted viewer sees, and counts, only their own groups.
router::invoker::InvokerFactory NewSearchFactory(std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<auth::authcontext::AuthProvider> provider);

}  // namespace halyard::api::groups::v1
