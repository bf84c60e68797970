// The content record every v1 endpoint that returns content items writes:
// its members in their fixed order, ids as JSON texts, and is_container only
// while containerisation is on. The expansion members are left out until an
// expansion fills them.
#pragma once

#include <string>

#include "auth/authroles/app_role.h"
#include "locations/server_address.h"
#include "store/app_record.h"
#include "store/guid.h"

namespace halyard::api::apps::v1 {

// The record of app for a caller with appRole, as JSON.
std::string NewContentOutputDTO(const store::AppRecord& app, const store::GUID& ownerGUID,
                                auth::authroles::AppRole appRole, const locations::ServerAddress& serverAddress);

// Clears the runtime members, for callers whose role is viewer.
void ClearRuntimeFields(store::AppRecord& app);

}  // namespace halyard::api::apps::v1
