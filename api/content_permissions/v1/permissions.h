// The access list of one content item under /__api__/v1/content/:guid/permissions:
// the users and groups given a role on it, listed, added (or their role
// replaced), read, changed and removed. Viewers may list and read only.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "api/sharing/notifier.h"
#include "store/store.h"

namespace halyard::api::content_permissions::v1 {

using router::invoker::LayeredEndpointFactory;
using Checker = std::shared_ptr<permissions::PermissionChecker>;

// GET: the users' rows, then the groups', each by row id (19 for a caller
// who may not see the item's settings).
LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store, Checker checker);
// POST: 201 when the principal's row was inserted, 200 when its role was
// replaced; with "send_email" the notifier mails the principal, a failure
// only logged. Refusals in order: 112, 23, 3, 152, 9 (34, 33) or 153.
LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store, Checker checker,
                                        std::shared_ptr<sharing::ContentSharingNotifier> notifier);
// GET :id: 4 for a row of another item.
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store, Checker checker);
// PUT :id: the add's checks and 154 or 155 for a principal that already
// has another row on the item; mails nobody.
LayeredEndpointFactory NewUpdateFactory(std::shared_ptr<store::Store> store, Checker checker);
// DELETE :id: 204; 20 for a row whose role is stronger than the caller's.
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store, Checker checker);

}  // namespace halyard::api::content_permissions::v1
