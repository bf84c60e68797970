// POST /__api__/tokens registers a publishing client's token and public key
// (unclaimed and inactive) and answers the dashboard page that claims it;
// POST /__api__/tokens/:key/activate claims it for the signed-in user.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::tokens {

// Open to anyone: 86 without a token or public key, 85 for a token text
// already registered.
router::invoker::InvokerFactory NewCreateEndpointFactory(std::shared_ptr<store::Store> store);

// 4 when the token cannot be read, 84 once claimed (also for the later of
// two claims at once), then 29 after its first hour.
router::invoker::InvokerFactory NewActivateEndpointFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::tokens
