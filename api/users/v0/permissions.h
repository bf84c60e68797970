// GET /__api__/users/:key/permissions: whether the caller may read and
// change each field of a user, over the one field edit policy.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "auth/authcontext/provider.h"
#include "branding/branding.h"
#include "store/store.h"

namespace halyard::api::users::v0 {

// Confirmed callers only; the target by GUID (3, 4 as the lookups answer).
router::invoker::InvokerFactory NewPermissionsFactory(std::shared_ptr<const branding::Service> brandingService,
                                                      std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<auth::authcontext::AuthProvider> provider);

}  // namespace halyard::api::users::v0
