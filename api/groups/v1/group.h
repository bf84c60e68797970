// One stored group through the API: GET reads it, PATCH changes its name,
// owner or gid field by field, DELETE removes it with everything that hangs
// on it.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "auth/authcontext/provider.h"
#include "store/store.h"

namespace halyard::api::groups::v1 {

// Any signed-in user; a restricted viewer only for a group of theirs.
router::invoker::InvokerFactory NewGetFactory(std::shared_ptr<store::Store> store,
                                              std::shared_ptr<auth::authcontext::AuthProvider> provider);

// Fields left out keep their values, null clears one. Each field has its
// rule (provider, then caller, then value); a request that changes nothing
// is still refused with 22 to callers who are neither owner nor holder of
// change_groups. Where names are unique, a new name is tested again and
// written in one serialised step, so of two renames to one name the later
// gets 15.
router::invoker::LayeredEndpointFactory NewPatchFactory(std::shared_ptr<store::Store> store,
                                                        std::shared_ptr<auth::authcontext::AuthProvider> provider);

// For the owner and holders of remove_groups (else 20), under every
// provider with groups.
router::invoker::LayeredEndpointFactory NewRemoveFactory(std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<auth::authcontext::AuthProvider> provider);

}  // namespace halyard::api::groups::v1
