// Who may use an execution environment: an environment without permission
// rows is open to everyone, one with rows only to the users and group
// members they name; administrators may use every environment.
#pragma once

#include <optional>
#include <vector>

#include "auth/authroles/auth_role.h"
#include "store/environment_record.h"
#include "store/executor.h"
#include "store/guid.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::cruntime::permissions {

// "You do not have access to the selected execution environment"; refusals
// wrap it, followed by the environment's GUID.
extern const Error ErrPermissionDenied;
// "The owner of this content item does not have permission to use any
// compatible environments."
extern const Error ErrPermissionDeniedContentOwner;

// Ok when the user may use the environment (or none is named); store errors
// pass through unchanged.
[[nodiscard]] Status CheckUserHasPermissionForEnvironment(store::StatementRunner& db,
                                                          const auth::authroles::AuthRole& role,
                                                          const store::UserRecord& user,
                                                          const std::optional<store::GUID>& environment);

// The records the user may use, in their order. A stored role that is none
// of the three fails with "Unrecognized auth role.".
[[nodiscard]] Result<std::vector<store::EnvironmentRecord>> FilterEnvironmentsByUserPermission(
    store::StatementRunner& db, const std::vector<store::EnvironmentRecord>& records, const store::UserRecord& user);

}  // namespace halyard::cruntime::permissions
