// The legacy API key endpoints under /__api__/keys: the stored key record
// itself as JSON, only ever the caller's own keys.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::keys::v0 {

router::invoker::InvokerFactory NewListEndpointFactory(std::shared_ptr<store::Store> store);
router::invoker::InvokerFactory NewCreateEndpointFactory(std::shared_ptr<store::Store> store);
router::invoker::InvokerFactory NewRemoveEndpointFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::keys::v0
