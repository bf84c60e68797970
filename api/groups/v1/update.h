// POST /__api__/v1/groups/:key renames a group and sets or clears its owner
// (the older form of PATCH; its "gid" is accepted and ignored).
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "auth/authcontext/provider.h"
#include "store/store.h"

namespace halyard::api::groups::v1 {

// 132 under directory groups before the caller is known; the owner or
// holders of change_groups. An empty name keeps the name; a missing owner
// keeps the owner, or clears it where the provider owns groups.
router::invoker::InvokerFactory NewUpdateFactory(std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<auth::authcontext::AuthProvider> provider);

}  // namespace halyard::api::groups::v1
