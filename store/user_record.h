// UserRecord, the stored user that the whole system passes around, its
// principal, and the value methods that name a user in pages and in the
// audit log. The operations on users are in store/users.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "auth/privileges.h"
#include "store/audit_object.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "store/user_preferences.h"
#include "util/record_fields.h"

namespace halyard::store {

// The unique key of a user or group in its authentication provider ("Unique
// ID" in messages).
using ProviderKey = storetypes::TypedText<struct ProviderKeyTag>;
// The id of a principal, the owner entity of a user or group.
using PrincipalRecordId = storetypes::TypedInt<struct PrincipalRecordIdTag>;

struct PrincipalRecord {
  PrincipalRecordId Id;
  static constexpr auto Fields() { return std::tuple{util::Column("Id", &PrincipalRecord::Id, "id", "id")}; }
};

struct UserRecord : public AuditObject {
  int64_t Id = 0;
  PrincipalRecordId PrincipalId;
  ::halyard::store::ProviderKey ProviderKey;
  std::string Email;
  std::string Username;
  std::string FirstName;
  std::string LastName;
  std::string PasswordHash;
  // The clear-text password of an API request; never stored.
  std::string Password;
  std::string UserRole;
  TimePoint CreatedTime{};
  TimePoint UpdatedTime{};
  NullTime ActiveTime;
  bool Confirmed = false;
  bool Locked = false;
  NullString DN;
  ::halyard::store::GUID Guid;
  // Filled only by GetUserRecordWithPreferences.
  std::shared_ptr<UserPreferencesRecord> Preferences;

  static constexpr auto Fields() {
    return std::tuple{
        util::Column("Id", &UserRecord::Id, "id", "-"),
        util::Column("PrincipalId", &UserRecord::PrincipalId, "principal_id", "-"),
        util::Column("ProviderKey", &UserRecord::ProviderKey, "provider_key", "-").Alias("unique_id"),
        util::Column("Email", &UserRecord::Email, "email", "email"),
        util::Column("Username", &UserRecord::Username, "username", "username"),
        util::Column("FirstName", &UserRecord::FirstName, "first_name", "first_name"),
        util::Column("LastName", &UserRecord::LastName, "last_name", "last_name"),
        util::Column("PasswordHash", &UserRecord::PasswordHash, "password", "-").Scrubbed(),
        util::Column("Password", &UserRecord::Password, "-", "password"),
        util::Column("UserRole", &UserRecord::UserRole, "user_role", "user_role"),
        util::Column("CreatedTime", &UserRecord::CreatedTime, "created_time", "created_time"),
        util::Column("UpdatedTime", &UserRecord::UpdatedTime, "updated_time", "updated_time"),
        util::Column("ActiveTime", &UserRecord::ActiveTime, "active_time", "active_time"),
        util::Column("Confirmed", &UserRecord::Confirmed, "confirmed", "confirmed"),
        util::Column("Locked", &UserRecord::Locked, "locked", "locked"),
        util::Column("DN", &UserRecord::DN, "dn", "-"),
        util::Column("Guid", &UserRecord::Guid, "guid", "guid"),
        util::Column("Preferences", &UserRecord::Preferences, "-", "preferences,omitempty")};
  }

  // First and last name, whichever are set, joined by a blank; the
  // username when neither is.
  std::string DisplayName() const;
  // "first last (username)"; without a username "first last (guid: G)",
  // or "Unknown User" when the GUID is empty too.
  std::string AuditDisplayName() const;
  AuditActionObject AsAuditObject() const override;
  // "user_id", "user_guid" and "user_role".
  zqlog::Fields AuditLogFields() const override;
  // Whether the user's role holds the privilege. An unrecognised role
  // (role texts are exact: "Administrator" is not one) holds none.
  bool HasPrivilege(auth::AuthPrivilege privilege) const;
  // Only the confirmation flag is fixed once set by the provider.
  bool ImmutableFieldsChanged(const UserRecord& other) const;
};

// The user as the actor of an audit entry (no GUID for the nil GUID).
AuditLogActor UserToAuditLogActor(const UserRecord& user);

}  // namespace halyard::store
