// GET, PATCH and PUT /content/:guid/environment: the names of an item's
// environment variables, and changes to them (PATCH merges, PUT replaces).
// Values go in and never come out: answers and audit entries carry names.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"
#include "worker/preloader.h"
#include "worker/terminator.h"

namespace halyard::api::apps::v1 {

// 19 without view_app_settings unless owner or editor.
router::invoker::LayeredEndpointFactory NewGetEnvironmentEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker);

// clearBeforeSet: PUT's replacement. After every stored change the item's
// processes are stopped and, through preloader (may be null), started again
// when it keeps a minimum. A name on the prohibited list, empty, or holding
// "=" or NUL is 108; a repeated name 149.
router::invoker::LayeredEndpointFactory NewUpdateEnvironmentEndpointFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker,
    std::shared_ptr<worker::AppJobsTerminator> jobTerminator, std::shared_ptr<worker::AppPreloader> preloader,
    bool clearBeforeSet);

}  // namespace halyard::api::apps::v1
