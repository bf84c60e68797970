// POST and PUT /__api__/applications/:id/repo: tie an item that has no
// bundles to a git branch, the new source switched off, and switch its
// fetching on or off. The routes exist only while git is available.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::apps::v0 {

router::invoker::LayeredEndpointFactory NewSetGitRepoEndpointFactory(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<permissions::PermissionChecker> pc);
router::invoker::LayeredEndpointFactory NewUpdateGitRepoEndpointFactory(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<permissions::PermissionChecker> pc);

}  // namespace halyard::api::apps::v0
