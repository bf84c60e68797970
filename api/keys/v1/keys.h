// The version 1 API key endpoints under /__api__/v1/users/:key/keys, the
// path key being the owner's GUID: only the caller's own keys, whatever
// the caller's role.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::keys::v1 {

router::invoker::LayeredEndpointFactory NewListEndpointFactory(std::shared_ptr<store::Store> store);
router::invoker::LayeredEndpointFactory NewCreateEndpointFactory(std::shared_ptr<store::Store> store);
router::invoker::LayeredEndpointFactory NewGetEndpointFactory(std::shared_ptr<store::Store> store);
router::invoker::LayeredEndpointFactory NewDeleteEndpointFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::keys::v1
