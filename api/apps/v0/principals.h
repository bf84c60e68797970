// POST /__api__/applications/:id/users and .../groups give a user or a
// group a role on an item (a new row, or a change of its row), approving
// open access requests and, when asked, mailing the share; DELETE
// .../users/:key and .../groups/:key take a role away.
#pragma once

#include <memory>

#include "api/apps/v0/apps_api.h"
#include "api/router/invoker/invoker.h"

namespace halyard::api::sharing {
class ContentSharingNotifier;
}

namespace halyard::api::apps::v0 {

// Editors and those who may change any item's permissions (API error 22
// otherwise); a role above the caller's own is API error 23. The audit entry
// is written once the role is stored, so a failing approval mail (API error
// 89 and the like, which still fails the request) leaves no unaudited grant.
router::invoker::InvokerFactory NewAddGroupPrincipalFactory(std::shared_ptr<const AppsApi> api,
                                                            std::shared_ptr<sharing::ContentSharingNotifier> csn);

// Users whose own role is "viewer" may be given only viewer (API error 33);
// the owner is refused (34). A user without an open request is mailed the
// share when asked; the audit entry is written as soon as the role is
// stored, as for groups.
router::invoker::InvokerFactory NewAddUserPrincipalFactory(std::shared_ptr<const AppsApi> api,
                                                           std::shared_ptr<sharing::ContentSharingNotifier> csn);
// Callers may remove themselves with viewer rights, others with editor
// rights, never a role stronger than their own (API error 20). A principal
// without a row is API error 4.
router::invoker::InvokerFactory NewRemoveUserPrincipalFactory(std::shared_ptr<const AppsApi> api);
router::invoker::InvokerFactory NewRemoveGroupPrincipalFactory(std::shared_ptr<const AppsApi> api);

}  // namespace halyard::api::apps::v0
