/*
 * Checks the name and role of a new key, masks a stored key and writes the audit entries for
 * creation and removal. Both checks stop at the first broken rule and return it as an API user
 * error.
 */
#include "api/keys/rules.h"

#include "api/api_error.h"
#include "auditing/audit.h"

namespace halyard::api::keys {

using auth::authroles::AuthRole;

Status ValidateKeyName(std::string_view name) {
  if (name.empty() || name.size() > 80) return std::unexpected(NewApiUserError(62));
  return {};
}

Status ValidateKeyRole(std::string& role, const AuthRole& callerRole) {
  if (role.empty()) role = callerRole.String();
  // A role taken over from the caller runs through the same checks below as one that was named.
  AuthRole requested(role);
  if (!requested.Equal(auth::authroles::AuthRoleViewer) && !requested.Equal(auth::authroles::AuthRolePublisher) &&
      !requested.Equal(auth::authroles::AuthRoleAdministrator)) {
    return std::unexpected(NewApiUserError(112));
  }
  // A publisher may ask for viewer or publisher; administrator fails here with 234.
  if (callerRole.LessThan(requested)) return std::unexpected(NewApiUserError(234));
  return {};
}

std::string MaskedKey(const store::APIKeyRecord& key) { return "***********" + key.HashedKey; }

void AuditKeyCreated(store::Store& db, const store::UserRecord& actor, const store::APIKeyRecord& key) {
  auditing::AuditByUser(db, actor, store::AuditAction::AddApiKey, {{"object", &key}}, key.Name, key.Id.Underlying(),
                        static_cast<int64_t>(key.UserId), key.UserRole);
}

void AuditKeyRemoved(store::Store& db, const store::UserRecord& actor, const store::APIKeyRecord& key) {
  auditing::AuditByUser(db, actor, store::AuditAction::RemoveApiKey, {{"object", &key}}, key.Name, key.Id.Underlying(),
                        static_cast<int64_t>(key.UserId), key.UserRole);
}

}  // namespace halyard::api::keys
