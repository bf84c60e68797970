// Grants of an execution environment to users and groups under
// /__api__/v1/environments/:guid/permissions, for administrators only (22
// for anyone else). An environment with no grant stays open to everybody.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::environment_permissions::v1 {

using router::invoker::LayeredEndpointFactory;

// GET: the environment's grants by id; 4 for an unknown environment.
LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store);
// POST {"user_guid"} or {"group_guid"}: 200 with the grant; 246 for both or
// neither, 3 for a nil GUID, 9 or 153 for an unknown grantee, 247 for a
// grantee that has the environment already.
LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store);
// GET :env_permission_guid: the grant found by its own GUID, whichever
// environment it belongs to; 4 naming the GUID that was not found.
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store);
// DELETE :env_permission_guid: 204; found as for GET.
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::environment_permissions::v1
