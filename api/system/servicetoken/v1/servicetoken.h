// /__api__/v1/system/service-tokens: administrators create, list and delete
// scoped service tokens (API keys of no user) and read the known scopes.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::system::servicetoken::v1 {

// Service tokens the whole system may hold.
inline constexpr int64_t kMaxServiceTokens = 100;

router::invoker::LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store);
router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store);
router::invoker::LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store);
router::invoker::LayeredEndpointFactory NewScopesFactory();

}  // namespace halyard::api::system::servicetoken::v1
