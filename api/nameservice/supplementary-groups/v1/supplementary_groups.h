// GET /__api__/v1/nameservice/supplementary-groups/:key: the server groups
// with a POSIX gid that the named account belongs to, ascending by gid.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::nameservice::supplementary_groups::v1 {

// 9 for a name no account bears; [] for an account in no group with a gid.
router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::nameservice::supplementary_groups::v1
