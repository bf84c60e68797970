// The unversioned reads of one content item: GET /__api__/applications/:id
// (the full record as the caller may see it), its /variants and its /config
// (the dashboard pages of its access settings and logs).
#pragma once

#include <memory>

#include "api/apps/v0/apps_api.h"
#include "api/router/invoker/invoker.h"

namespace halyard::api::apps::v0 {

// Callers without a role see the item only when their user role may view
// every item ("none" then); others get API error 19. Restricted viewers see
// only themselves among its users and only the groups they belong to (one
// membership question per group).
router::invoker::InvokerFactory NewGetFactory(std::shared_ptr<const AppsApi> api,
                                              std::shared_ptr<GroupMembership> membership);
// The variants the caller may see; an anonymous caller reaches only items
// open to everyone (else API error 22) and sees their public variants.
router::invoker::InvokerFactory NewListVariantsFactory(std::shared_ptr<const AppsApi> api);
// "config_url" and "logs_url" for editors and those who may change any item.
router::invoker::InvokerFactory NewConfigureFactory(std::shared_ptr<const AppsApi> api);

}  // namespace halyard::api::apps::v0
