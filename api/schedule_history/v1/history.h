// GET /__api__/v1/content/:guid/schedule/history: how a variant's schedule
// came to be, as recurrence sets: its current schedule and its newest
// history records with who made each change.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::schedule_history::v1 {

// Editors and more (19 otherwise); the query's "variant" key names a
// variant of the item, empty the default one (4 for none, or another
// item's). The newest 100 records and the count of all of them; a removed
// user is null. A stored schedule or record the recurrence conversion
// refuses fails the whole request.
router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<permissions::PermissionChecker> pc);

}  // namespace halyard::api::schedule_history::v1
