// What a content item's current bundle runs with: its Python lock file as a
// download and its recorded R and Python packages, recorded on first demand.
// The lock file lies in a directory the runtime account writes, so each
// element of its path is opened without following links.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::builders {
class PackageMigrator;
}

namespace halyard::api::apps::v1 {

// 404 (API error 4) without a bundle or a regular lock file, API error 2
// (404) without a managed Python environment; the file is streamed.
router::invoker::LayeredEndpointFactory NewGetLockfileEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker);
// 204 without a bundle or after a failed recording.
router::invoker::LayeredEndpointFactory NewGetPackagesEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker,
    std::shared_ptr<builders::PackageMigrator> migrator);

}  // namespace halyard::api::apps::v1
