// Who may use an execution environment: grants to users and groups. An
// environment without any grant is open to everybody; once it has one,
// only the named users and the members of the named groups may use it.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "store/audit_object.h"
#include "store/executor.h"
#include "store/guid.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct EnvironmentPermissionRecord : public AuditObject {
  int64_t Id = 0;
  ::halyard::store::GUID Guid;
  ::halyard::store::GUID EnvironmentGuid;
  NullGUID UserGuid;
  NullGUID GroupGuid;
  static constexpr auto Fields() {
    using R = EnvironmentPermissionRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"), util::Column("Guid", &R::Guid, "guid", "guid"),
                      util::Column("EnvironmentGuid", &R::EnvironmentGuid, "environment_guid", "environment_guid"),
                      util::Column("UserGuid", &R::UserGuid, "user_guid", "user_guid"),
                      util::Column("GroupGuid", &R::GroupGuid, "group_guid", "group_guid")};
  }
  // "user", "group" or "".
  std::string PrincipalType() const;
  NullGUID PrincipalGuid() const;
  AuditActionObject AsAuditObject() const override;
  // "environment_permission_id" and "environment_permission_guid".
  zqlog::Fields AuditLogFields() const override;
  std::string AuditIdentifier() const { return Guid.String(); }
};

// Fails before any statement when neither a user nor a group is named
// ("user_guid and group_guid cannot both be null at the same time"); a
// second grant of one grantee is ErrorUniqueConstraint.
[[nodiscard]] Status CreateEnvironmentPermission(StatementRunner& db, EnvironmentPermissionRecord& grant);
// ErrorNoRowsAffected when there is none.
[[nodiscard]] Status DeleteEnvironmentPermissionByGuid(StatementRunner& db, const GUID& guid);
// ErrorNotFound when there is none.
[[nodiscard]] Result<EnvironmentPermissionRecord> GetEnvironmentPermissionByGuid(StatementRunner& db,
                                                                                 const GUID& guid);
// By ascending id.
[[nodiscard]] Result<std::vector<EnvironmentPermissionRecord>> GetEnvironmentPermissions(StatementRunner& db,
                                                                                         const GUID& environment);
// The grants to the user and to the user's groups, by ascending id.
[[nodiscard]] Result<std::vector<EnvironmentPermissionRecord>> GetEnvironmentPermissionsForUser(
    StatementRunner& db, const UserRecord& user);
// The environments with at least one grant, each once.
[[nodiscard]] Result<std::vector<GUID>> GetEnvironmentsWithPermissions(StatementRunner& db);
// One statement: true for an unknown environment, one without grants, or
// one granted to the user or a group of the user.
[[nodiscard]] Result<bool> UserHasPermissionForEnvironment(StatementRunner& db, const UserRecord& user,
                                                           const GUID& environment);

}  // namespace halyard::store
