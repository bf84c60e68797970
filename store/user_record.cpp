/*
 * Derives names, audit entries and privilege answers from the fields of a user already in memory.
 * AuditDisplayName supplies the description both when the user is the object of an audit entry and
 * when they are its actor, so a change to its format shows in both.
 */
#include "store/user_record.h"

#include "auth/authroles/auth_role.h"
#include "util/fmt.h"

namespace halyard::store {

std::string UserRecord::DisplayName() const {
  if (FirstName.empty() && LastName.empty()) return Username;
  if (FirstName.empty()) return LastName;
  if (LastName.empty()) return FirstName;
  return FirstName + " " + LastName;
}

std::string UserRecord::AuditDisplayName() const {
  if (!Username.empty()) return Sprintf("%s %s (%s)", FirstName, LastName, Username);
  // Reached only without a username. The first and last name are not looked at when the GUID is
  // empty as well.
  if (IsEmptyGuid(Guid)) return "Unknown User";
  return Sprintf("%s %s (guid: %s)", FirstName, LastName, Guid.String());
}

AuditActionObject UserRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "user";
  o.ObjectDesc = AuditDisplayName();
  return o;
}

zqlog::Fields UserRecord::AuditLogFields() const {
  return zqlog::Fields{{"user_id", Value(Id)}, {"user_guid", Value(Guid.String())}, {"user_role", Value(UserRole)}};
}

bool UserRecord::HasPrivilege(auth::AuthPrivilege privilege) const {
  auto role = auth::authroles::AuthRoleFromString(UserRole);
  // An unknown role must be turned away before the dereference below.
  if (!role) return false;
  return auth::RoleHasPrivilege(*role, privilege);
}

bool UserRecord::ImmutableFieldsChanged(const UserRecord& other) const { return Confirmed != other.Confirmed; }

AuditLogActor UserToAuditLogActor(const UserRecord& user) {
  AuditLogActor actor;
  actor.Id = user.Id;
  actor.Guid = NullGUIDFromGUID(user.Guid);
  actor.Description = user.AuditDisplayName();
  return actor;
}

}  // namespace halyard::store
