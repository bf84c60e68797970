// POST /__api__/v1/content: an empty content item owned by the caller, with
// the settings the strict body gives. The name check and the insert are one
// serialised step, so one owner never gets two items of one name from
// concurrent creates.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "launcher/service_accounts.h"
#include "store/store.h"

namespace halyard::api::apps::v1 {

router::invoker::LayeredEndpointFactory NewCreateEndpointFactory(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<launcher::ServiceAccountManager> serviceAccounts);

}  // namespace halyard::api::apps::v1
