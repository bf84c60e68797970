// The one decision whether a user may use given OAuth integrations, by their
// permission lists; the integrations API, the content associations API and
// the deployment's integration associator ask it while
// EarlyAccess.IntegrationACL is on.
#pragma once

#include <vector>

#include "auth/authroles/auth_role.h"
#include "store/guid.h"
#include "util/errors.h"

namespace halyard::store {
class StatementRunner;
struct UserRecord;
}  // namespace halyard::store

namespace halyard::api::oauth::permissions {

// "You do not have access to the selected OAuth integration". A refusal
// wraps it with the GUID; recognise it with errors::Is, never by text.
extern const Error ErrOAuthIntegrationPermissionDenied;

// Nothing when the user may use every listed integration. An administrator
// passes without the store being read (unknown GUIDs go unnoticed); anyone
// else is refused, as ErrOAuthIntegrationPermissionDenied wrapped in
// "%w: <guid>", for the first integration in list order that is closed to
// them. Store errors, the not-found error of an unknown GUID included, are
// returned unchanged. A store bound to a transaction reads inside it.
[[nodiscard]] Status CheckUserHasPermissionForOAuthIntegrations(store::StatementRunner& db,
                                                                const auth::authroles::AuthRole& role,
                                                                const std::vector<store::GUID>& integrationGuids,
                                                                const store::UserRecord& user);

}  // namespace halyard::api::oauth::permissions
