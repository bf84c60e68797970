// GroupRecord: a local group (owned by a user) or a remote one (owner 0,
// mirrored from a directory), with its members when a lookup loads them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/audit_object.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/user_record.h"
#include "util/record_fields.h"

namespace halyard::store {

using GroupRecordId = storetypes::TypedInt<struct GroupRecordIdTag>;

struct GroupRecord : public AuditObject {
  GroupRecordId Id;
  PrincipalRecordId PrincipalId;
  // 0 for a remote group.
  int64_t OwnerId = 0;
  // Read only with the owner join of the lookups and listings.
  NullGUID OwnerGuid;
  ::halyard::store::ProviderKey ProviderKey;
  std::string Name;
  NullString DN;
  // Absent unless a lookup loaded the members; then a list, possibly empty.
  std::optional<std::vector<UserRecord>> Users;
  std::shared_ptr<UserRecord> Owner;
  ::halyard::store::GUID Guid;
  NullInt64 Gid;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &GroupRecord::Id, "id", "-"),
                      util::Column("PrincipalId", &GroupRecord::PrincipalId, "principal_id", "-"),
                      util::Column("OwnerId", &GroupRecord::OwnerId, "owner_id", "-"),
                      util::Column("OwnerGuid", &GroupRecord::OwnerGuid, "owner_guid", "owner_guid"),
                      util::Column("ProviderKey", &GroupRecord::ProviderKey, "provider_key", "-").Alias("unique_id"),
                      util::Column("Name", &GroupRecord::Name, "name", "name"),
                      util::Column("DN", &GroupRecord::DN, "dn", "-"),
                      util::Column("Users", &GroupRecord::Users, "-", "members"),
                      util::Column("Owner", &GroupRecord::Owner, "-", "owner"),
                      util::Column("Guid", &GroupRecord::Guid, "guid", "guid"),
                      util::Column("Gid", &GroupRecord::Gid, "gid", "gid")};
  }

  // Whether a loaded member has the id; false when members were not loaded.
  bool ContainsUserId(int64_t userId) const;
  // Object type "group", described by the group's name.
  AuditActionObject AsAuditObject() const override;
  // "group_id", "group_guid" and "group_name".
  zqlog::Fields AuditLogFields() const override;
};

// A change of some of a group's fields: each member applies when present;
// a present Gid without a value clears the gid.
struct GroupPatch {
  std::optional<std::string> Name;
  std::optional<int64_t> OwnerId;
  std::optional<NullInt64> Gid;
};

enum class GroupCountMode : int {
  GroupCountAll = 0,
  GroupCountLocal = 1,
  GroupCountRemote = 2,
};

// One permission row of a content item that a group can reach; the user
// fields are set when a user holds it, the group fields when a group does.
struct GroupOwnershipRecord {
  int64_t AppID = 0;
  ::halyard::store::GUID AppGUID;
  std::string AppName;
  NullString AppTitle;
  std::string AppRole;
  std::string AppACL;
  ::halyard::store::GUID OwnerGUID;
  std::string OwnerUsername;
  NullInt64 UserID;
  NullGUID UserGUID;
  NullString Username;
  NullInt64 GroupID;
  NullGUID GroupGUID;
  NullString GroupName;

  static constexpr auto Fields() {
    using R = GroupOwnershipRecord;
    return std::tuple{util::Column("AppID", &R::AppID, "app_id", "app_id"),
                      util::Column("AppGUID", &R::AppGUID, "app_guid", "app_guid"),
                      util::Column("AppName", &R::AppName, "app_name", "app_name"),
                      util::Column("AppTitle", &R::AppTitle, "app_title", "app_title"),
                      util::Column("AppRole", &R::AppRole, "app_role", "app_role"),
                      util::Column("AppACL", &R::AppACL, "app_acl", "app_acl"),
                      util::Column("OwnerGUID", &R::OwnerGUID, "owner_guid", "owner_guid"),
                      util::Column("OwnerUsername", &R::OwnerUsername, "owner_username", "owner_username"),
                      util::Column("UserID", &R::UserID, "user_id", "user_id"),
                      util::Column("UserGUID", &R::UserGUID, "user_guid", "user_guid"),
                      util::Column("Username", &R::Username, "username", "username"),
                      util::Column("GroupID", &R::GroupID, "group_id", "group_id"),
                      util::Column("GroupGUID", &R::GroupGUID, "group_guid", "group_guid"),
                      util::Column("GroupName", &R::GroupName, "group_name", "group_name")};
  }

  // "publisher" for an owner's row, "viewer" for every other role.
  std::string RoleName() const { return AppRole == "owner" ? "publisher" : "viewer"; }
};

}  // namespace halyard::store
