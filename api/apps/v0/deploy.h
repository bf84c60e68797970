// POST /__api__/applications/:id/deploy: checks the named bundle, else a
// bundle cut from the item's git source, else its latest upload, then runs
// the one deployment process as a task the caller follows and answers the
// task at once. Of two deployments started together the later finisher is
// superseded and its bundle does not become active.
#pragma once

#include "api/apps/v1/deploy_endpoints.h"
#include "api/router/invoker/invoker.h"

namespace halyard::api::apps::v0 {

router::invoker::InvokerFactory NewDeployEndpointFactory(v1::DeployEndpointServices services);

}  // namespace halyard::api::apps::v0
