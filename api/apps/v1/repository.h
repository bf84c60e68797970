// The git source of one content item on the v1 API: GET, PUT, PATCH and
// DELETE /content/:guid/repository read and write its git record without
// fetching, and POST /content/:guid/repository/bundle cuts a bundle from any
// git location in a background task the caller follows by its id.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "gitbundles/bundler.h"
#include "store/store.h"
#include "tasks/manager.h"

namespace halyard::api::apps::v1 {

router::invoker::LayeredEndpointFactory NewGetRepositoryEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc);
router::invoker::LayeredEndpointFactory NewDeleteRepositoryEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc);
// gitAvailable is Git.Available as read when the routes were built.
router::invoker::LayeredEndpointFactory NewPutRepositoryEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc, bool gitAvailable);
router::invoker::LayeredEndpointFactory NewPatchRepositoryEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc, bool gitAvailable);
// The bundler exists only when git is available.
router::invoker::LayeredEndpointFactory NewBundleRepositoryEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> pc,
    std::shared_ptr<::halyard::tasks::Manager> taskManager, std::shared_ptr<const gitbundles::GitBundler> gitBundler,
    bool gitAvailable);

}  // namespace halyard::api::apps::v1
