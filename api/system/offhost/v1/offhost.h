// GET /__api__/v1/system/offhost/service-accounts: the cluster service
// accounts content may run under when it runs off host, for publishers.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"

namespace halyard::launcher {
class ServiceAccountManager;
}

namespace halyard::api::system::offhost::v1 {

// A null manager (content runs on this host) answers no choice, no default
// and no accounts.
router::invoker::LayeredEndpointFactory NewListServiceAccountsFactory(
    std::shared_ptr<const launcher::ServiceAccountManager> accounts);

}  // namespace halyard::api::system::offhost::v1
