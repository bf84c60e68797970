// DELETE /content/:guid: stops the item's work everywhere, then removes it
// with everything the server keeps for it, the record last, so that a
// repeated request finishes one that failed part-way.
#pragma once

#include <functional>
#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::apps::v1 {

// Stops the item's worker processes on this server.
using AppStopper = std::function<void(int64_t appId)>;

// The remover is made once over store; administrators may delete any item,
// other callers only their own (20).
router::invoker::LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<permissions::PermissionChecker> checker,
                                                         AppStopper registry);

}  // namespace halyard::api::apps::v1
