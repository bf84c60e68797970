// POST /__api__/applications: an empty content item owned by the caller,
// with the settings of the content record the body gives. The name check
// and the insert are one serialised step shared with the versioned create,
// so one owner never gets two items of one name.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "launcher/service_accounts.h"
#include "store/store.h"

namespace halyard::api::apps::v0 {

router::invoker::InvokerFactory NewCreateEndpointFactory(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<launcher::ServiceAccountManager> serviceAccountManager);

}  // namespace halyard::api::apps::v0
