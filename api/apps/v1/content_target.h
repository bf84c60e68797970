// The steps most content endpoints begin with: a signed-in caller above
// viewer, and the item the path names with the caller's right on it.
#pragma once

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/permissions/permission_checker.h"
#include "auth/privileges.h"
#include "store/app_record.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::api::apps::v1 {

// user from ctx; a viewer is API error 22.
[[nodiscard]] Status DemandPublisher(const Context& ctx, apicontext::DemandsUser& user);

// The item of the path's GUID (3, 4) when the caller holds override or at
// least min on it, else the API error code.
[[nodiscard]] Result<store::AppRecord> PermittedApp(const Context& ctx, store::Store& store,
                                                    const permissions::PermissionChecker& pc,
                                                    const apicontext::DemandsUser& user, auth::AuthPrivilege override,
                                                    auth::authroles::AppRole min, ApiErrorCode code);

}  // namespace halyard::api::apps::v1
