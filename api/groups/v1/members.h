// The members of a stored group: GET lists them (personal data hidden from
// non-administrators), POST adds one, DELETE removes one. Under a provider
// that manages memberships itself only the listing is open.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "auth/authcontext/provider.h"
#include "store/store.h"

namespace halyard::api::groups::v1 {

// Never paged. A restricted viewer sees only themself, and only in a group
// of theirs.
router::invoker::InvokerFactory NewMemberListFactory(std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<auth::authcontext::AuthProvider> provider);

// For the owner and holders of change_groups; a group without an owner
// refuses everybody with 22. An unknown user is code 2.
router::invoker::InvokerFactory NewMemberAddFactory(std::shared_ptr<store::Store> store,
                                                    std::shared_ptr<auth::authcontext::AuthProvider> provider);

// As adding, and any member may remove themself; others get 20.
router::invoker::InvokerFactory NewMemberRemoveFactory(std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<auth::authcontext::AuthProvider> provider);

}  // namespace halyard::api::groups::v1
