// GET /content/:guid, GET /content and GET /content/failed: content records
// one by one or as the list the caller may see, with the include
// expansions. Visibility of the list is decided in memory after one
// listing query, so the statement count does not grow with the list.
#pragma once

#include <memory>
#include <vector>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "auth/authroles/auth_role.h"
#include "store/apps.h"
#include "store/store.h"

namespace halyard::api::apps::v1 {

// One item: 4 when missing, 19 without a role on it unless the caller's
// user role holds view_apps (the record's role then reads "none").
router::invoker::LayeredEndpointFactory NewGetEndpointFactory(std::shared_ptr<store::Store> store,
                                                              std::shared_ptr<permissions::PermissionChecker> checker);

// Every visible item, filtered by "name" and "owner_guid" (9 for an unknown
// owner); with failingOnly, only the items whose latest job failed, each
// with that job as "last_failed_job".
router::invoker::LayeredEndpointFactory NewListEndpointFactory(std::shared_ptr<store::Store> store, bool failingOnly);

// The items, with their roles filled, that a caller of role may see: all of
// them with view_apps, else those it owns, edits or views, in order. An
// unknown role text is "Unrecognized app role.".
[[nodiscard]] Result<std::vector<store::AuthAppRecord>> VisibleApps(std::vector<store::AuthAppRecord> apps,
                                                                   const auth::authroles::AuthRole& role);

}  // namespace halyard::api::apps::v1
