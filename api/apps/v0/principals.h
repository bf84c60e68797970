// POST /__api__/applications/:id/groups: gives a group a role on an item
// (a new row, or a change of the group's row), approves the open access
// requests of its members and, when asked, mails them the share.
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

}  // namespace halyard::api::apps::v0
