// GET and DELETE /__api__/bundles/:id: one bundle by its numeric id, judged
// on the item it belongs to. A bundle still in use is never removed.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::bundles::v0 {

router::invoker::InvokerFactory NewGetBundleEndpointFactory(std::shared_ptr<store::Store> cstore,
                                                            std::shared_ptr<permissions::PermissionChecker> pc);
router::invoker::InvokerFactory NewDeleteBundlesEndpointFactory(std::shared_ptr<store::Store> cstore,
                                                                std::shared_ptr<permissions::PermissionChecker> pc);

}  // namespace halyard::api::bundles::v0
