// The execution environment endpoints under /__api__/v1/environments:
// administrators create, change and delete environments, publishers read
// them. Environments of the definition file (managed by "config") are read
// only here.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::environments::v1 {

router::invoker::LayeredEndpointFactory NewCreateEnvironmentFactory(std::shared_ptr<store::Store> store);
// With access control on, non-administrators see only the environments
// without permission entries and those granted to them.
router::invoker::LayeredEndpointFactory NewListEnvironmentsFactory(std::shared_ptr<store::Store> store);
router::invoker::LayeredEndpointFactory NewGetEnvironmentFactory(std::shared_ptr<store::Store> store);
// Replaces title, description, matching, supervisor, the installation lists
// and (with volume mounts on) the volumes; audits the five change flags.
router::invoker::LayeredEndpointFactory NewUpdateEnvironmentFactory(std::shared_ptr<store::Store> store);
router::invoker::LayeredEndpointFactory NewDeleteEnvironmentFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::environments::v1
