#include "api/oauth/permissions/permissions.h"

#include "store/oauth_integrations.h"
#include "store/user_record.h"
#include "util/fmt.h"

namespace halyard::api::oauth::permissions {

const Error ErrOAuthIntegrationPermissionDenied =
    errors::New("You do not have access to the selected OAuth integration");

namespace {

Error newErrOAuthIntegrationPermissionDenied(const std::string& guid) {
  return Errorf("%w: %s", ErrOAuthIntegrationPermissionDenied, guid);
}

}  // namespace

Status CheckUserHasPermissionForOAuthIntegrations(store::StatementRunner& db, const auth::authroles::AuthRole& role,
                                                  const std::vector<store::GUID>& integrationGuids,
                                                  const store::UserRecord& user) {
  if (role == auth::authroles::AuthRoleAdministrator) return Ok();
  HY_TRY_ASSIGN(auto allowed, store::UserHasPermissionsForOAuthIntegrations(db, user, integrationGuids));
  for (const store::GUID& guid : integrationGuids) {
    auto it = allowed.find(guid);
    if (it == allowed.end() || !it->second) return Unexpected(newErrOAuthIntegrationPermissionDenied(guid.String()));
  }
  return Ok();
}

}  // namespace halyard::api::oauth::permissions
