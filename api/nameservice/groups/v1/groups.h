// GET /__api__/v1/nameservice/groups and /groups/:id: the shared run-as
// group with every account as member, in the shape of the group database,
// and the server's groups by their POSIX gid.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::nameservice::groups::v1 {

// Only the shared run-as group is listed; "groupname" naming any other is
// 153.
router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store);
// The shared group for its gid whatever server group bears it too, else
// the server group of that gid without members; 153 when none.
router::invoker::LayeredEndpointFactory NewGetByGIDFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::nameservice::groups::v1
