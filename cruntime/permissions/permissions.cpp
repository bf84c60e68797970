/*
 * Decides access by comparing a user's grants with the environments that have permission rows at
 * all. The single check asks the store about one environment, while the list filter loads both
 * sets once and then judges each record in memory. Administrators pass in both before any query is
 * made.
 */
#include "cruntime/permissions/permissions.h"

#include <set>

#include "store/environment_permissions.h"
#include "util/fmt.h"

namespace halyard::cruntime::permissions {

const Error ErrPermissionDenied = errors::New("You do not have access to the selected execution environment");
const Error ErrPermissionDeniedContentOwner =
    errors::New("The owner of this content item does not have permission to use any compatible environments.");

namespace {

// Wrapping with %w lets errors::Is still find ErrPermissionDenied behind the GUID.
Error newErrPermissionDenied(const store::GUID& environment) {
  return Errorf("%w: %s", ErrPermissionDenied, environment.String());
}

}  // namespace

Status CheckUserHasPermissionForEnvironment(store::StatementRunner& db, const auth::authroles::AuthRole& role,
                                            const store::UserRecord& user,
                                            const std::optional<store::GUID>& environment) {
  if (role == auth::authroles::AuthRoleAdministrator || !environment) return Ok();
  HY_TRY_ASSIGN(bool allowed, store::UserHasPermissionForEnvironment(db, user, *environment));
  if (allowed) return Ok();
  return Unexpected(newErrPermissionDenied(*environment));
}

Result<std::vector<store::EnvironmentRecord>> FilterEnvironmentsByUserPermission(
    store::StatementRunner& db, const std::vector<store::EnvironmentRecord>& records, const store::UserRecord& user) {
  HY_TRY_ASSIGN(auto role, auth::authroles::AuthRoleFromString(user.UserRole));
  if (role == auth::authroles::AuthRoleAdministrator) return records;
  HY_TRY_ASSIGN(auto grants, store::GetEnvironmentPermissionsForUser(db, user));
  std::set<std::string> mine;
  for (const auto& g : grants) mine.insert(g.EnvironmentGuid.String());
  HY_TRY_ASSIGN(auto guarded, store::GetEnvironmentsWithPermissions(db));
  std::set<std::string> restricted;
  for (const auto& g : guarded) restricted.insert(g.String());
  std::vector<store::EnvironmentRecord> kept;
  for (const auto& rec : records) {
    const std::string guid = rec.Guid.String();
    // Granted or unrestricted is enough. With grants for A and rows on A and B, the records A, B,
    // C come out as A and C.
    if (mine.contains(guid) || !restricted.contains(guid)) kept.push_back(rec);
  }
  return kept;
}

}  // namespace halyard::cruntime::permissions
