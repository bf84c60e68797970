// PermissionRecord: one row of permissions, the role one principal holds
// on one content item (the item's owner has no row).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "store/user_record.h"
#include "util/record_fields.h"

namespace halyard::store {

struct PermissionRecord {
  int64_t Id = 0;
  int64_t AppId = 0;
  PrincipalRecordId PrincipalId;
  // "owner", "editor", "viewer" or "none".
  std::string AppRole;
  // Whether UpsertPermission inserted the row; never stored.
  bool WasCreated = false;

  static constexpr auto Fields() {
    using R = PermissionRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"), util::Column("AppId", &R::AppId, "app_id", "app_id"),
                      util::Column("PrincipalId", &R::PrincipalId, "principal_id", "principal_id"),
                      util::Column("AppRole", &R::AppRole, "app_role", "app_role"),
                      util::Column("WasCreated", &R::WasCreated, "-", "-")};
  }
};

}  // namespace halyard::store
