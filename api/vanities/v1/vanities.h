// Vanity paths under /__api__/v1: every item's path for administrators, and
// the one path of an item, read by its viewers, set by holders of
// add_vanities and removed by holders of remove_vanities (publishers too
// while Authorization.PublishersCanManageVanities is on).
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::vanities::v1 {

using router::invoker::LayeredEndpointFactory;
using Checker = std::shared_ptr<permissions::PermissionChecker>;

// GET /vanities: 22 for anyone but an administrator.
LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store);
// GET: 4 when the item has none.
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store, Checker checker);
// PUT {"path", "force"}: 200 with the stored path. 52 with the failed
// rule's message (and, below administrator, for a path whose first segment
// is a user's name), 51 for a path that conflicts with another item's.
LayeredEndpointFactory NewSetFactory(std::shared_ptr<store::Store> store, Checker checker);
// DELETE: 204, also when the item had none.
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store, Checker checker);

}  // namespace halyard::api::vanities::v1
