// POST /content/:guid/build and /content/:guid/deploy: check the request,
// prepare one deployment of the chosen bundle and run it as a background
// task the caller follows by its id.
#pragma once

#include <functional>
#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "deploy/deploy_process.h"
#include "store/store.h"
#include "tasks/manager.h"
#include "zqlog/logger.h"

namespace halyard::api::apps::v1 {

// A fresh deployment process for one request, logging to the logger given.
using DeployProcessFactory = std::function<std::unique_ptr<deploy::DeployProcess>(std::shared_ptr<zqlog::Logger>)>;

struct DeployEndpointServices {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<::halyard::tasks::Manager> taskManager;
  std::shared_ptr<const permissions::PermissionChecker> permissions;
  DeployProcessFactory processes;
};

router::invoker::LayeredEndpointFactory NewBuildEndpointFactory(DeployEndpointServices services);
router::invoker::LayeredEndpointFactory NewDeployEndpointFactory(DeployEndpointServices services);

}  // namespace halyard::api::apps::v1
