// GET /__api__/v1/users/:key and GET /__api__/v1/user: one user record, with
// other people's addresses (under Server.HideEmailAddresses) and provider
// keys hidden from non-administrators; the second also answers unconfirmed
// callers with their own record.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::users::v1 {

router::invoker::InvokerFactory NewGetFactory(std::shared_ptr<store::Store> store);
// A failed read of the caller's own record is API error 9. The record comes
// through the caches, so the route never blocks while the caller is cached.
router::invoker::LayeredEndpointFactory NewCurrentUserFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::users::v1
