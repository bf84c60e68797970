// GET /__api__/v1/experimental/groups/:guid/content: every content item a
// group holds a permission on, with each item's owner and every principal
// that holds a permission on it. For administrators only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/router/invoker/invoker.h"
#include "auth/authcontext/provider.h"
#include "store/group_record.h"
#include "store/store.h"

namespace halyard::api::groups::v1experimental {

// One item and who holds it: its owner first as "author", then one entry
// per row, "publisher" for an "owner" role and "viewer" otherwise. Items
// are gathered by id; no rows give an empty list.
std::string marshalOwnership(const std::vector<store::GroupOwnershipRecord>& rows);

router::invoker::InvokerFactory NewGetOwnershipFactory(std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<auth::authcontext::AuthProvider> provider);

}  // namespace halyard::api::groups::v1experimental
