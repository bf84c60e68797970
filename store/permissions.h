// The roles principals hold on content items (reads, updates and removals
// by id, and the principal ids through which group roles reach a user) and
// users' requests for access, each with a short random token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "auth/authroles/app_role.h"
#include "store/audit_object.h"
#include "store/executor.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/permission_record.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

// "user" or "group".
using PrincipalType = std::string;
inline constexpr std::string_view PrincipalTypeUser = "user";
inline constexpr std::string_view PrincipalTypeGroup = "group";
// Exact texts; any other gives "user" with "Unrecognized principal type:
// '%s'".
std::pair<PrincipalType, Status> PrincipalTypeFromString(std::string_view text);

// The record's role: "none" for an empty role; an unknown name fails with
// "Unrecognized app role.".
[[nodiscard]] Result<auth::authroles::AppRole> GetRole(const PermissionRecord& permission);

// A permission with its principal's GUID and kind.
struct ExtendedPermissionRecord {
  PermissionRecord Permission;
  ::halyard::store::GUID PrincipalGUID;
  PrincipalType Type;
  static constexpr auto Fields() {
    using R = ExtendedPermissionRecord;
    return std::tuple{util::Embedded("PermissionRecord", &R::Permission),
                      util::Column("PrincipalGUID", &R::PrincipalGUID, "guid", "principal_guid"),
                      util::Column("PrincipalType", &R::Type, "-", "principal_type")};
  }
};

struct PermissionRequest : public AuditObject {
  int64_t Id = 0;
  int64_t AppId = 0;
  int64_t RequesterId = 0;
  std::string Role;
  std::string Token;
  // Null while pending.
  NullTime ApprovedTime;
  TimePoint CreatedTime{};
  TimePoint LastRequestedTime{};
  static constexpr auto Fields() {
    using R = PermissionRequest;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"), util::Column("AppId", &R::AppId, "app_id", "app_id"),
                      util::Column("RequesterId", &R::RequesterId, "requester_id", "requester_id"),
                      util::Column("Role", &R::Role, "app_role", "app_role"),
                      util::Column("Token", &R::Token, "token", "token"),
                      util::Column("ApprovedTime", &R::ApprovedTime, "approved_time", "approved_time"),
                      util::Column("CreatedTime", &R::CreatedTime, "created_time", "created_time"),
                      util::Column("LastRequestedTime", &R::LastRequestedTime, "last_requested_time",
                                   "last_requested_time")};
  }
  AuditActionObject AsAuditObject() const override;
  // "content_access_request_id", "..._role" and "..._status".
  zqlog::Fields AuditLogFields() const override;
};

// A pending request with its requester.
struct ExtendedPermissionRequest {
  int64_t RequestId = 0;
  int64_t AppId = 0;
  std::string Role;
  UserRecord User;
  static constexpr auto Fields() {
    using R = ExtendedPermissionRequest;
    return std::tuple{util::Column("RequestId", &R::RequestId, "request_id", "request_id"),
                      util::Column("AppId", &R::AppId, "app_id", "app_id"),
                      util::Column("Role", &R::Role, "app_role", "app_role"), util::Embedded("UserRecord", &R::User)};
  }
};

// API error 4 when there is none.
[[nodiscard]] Result<PermissionRecord> GetPermissionRecord(StatementRunner& db, int64_t id);
// With the principal's GUID and kind (a group, else a user).
[[nodiscard]] Result<ExtendedPermissionRecord> GetExtendedPermissionRecord(StatementRunner& db, int64_t id);
[[nodiscard]] Result<std::vector<PermissionRecord>> GetPermissions(StatementRunner& db);
// The users' rows, then the groups', each by id.
[[nodiscard]] Result<std::vector<ExtendedPermissionRecord>> GetAppPermissions(StatementRunner& db, int64_t appId);
// The groups' principals, then the user's own.
[[nodiscard]] Result<std::vector<PrincipalRecordId>> GetPrincipalIdsForUser(StatementRunner& db,
                                                                            const UserRecord& user);
// Rows of the items naming the user or a group of the user; no items asks
// nothing.
[[nodiscard]] Result<std::vector<PermissionRecord>> GetPermissionsForAppsAndUser(StatementRunner& db,
                                                                                 const std::vector<int64_t>& appIds,
                                                                                 const UserRecord& user);
// Principal and role; API error 18 when there is no row.
[[nodiscard]] Status UpdatePermissionRecord(StatementRunner& db, const PermissionRecord& permission);
// API error 17 when there is no row.
[[nodiscard]] Status RemovePermissionRecord(StatementRunner& db, int64_t id);

// Gives the request a new token (10 hex digits from the cryptographic
// source) and stores it pending; a second pending request of the user for
// the item is ErrorUniqueConstraint.
[[nodiscard]] Status CreatePermissionRequest(StatementRunner& db, PermissionRequest& request);
// API error 4 when there is none.
[[nodiscard]] Result<PermissionRequest> GetPermissionRequest(StatementRunner& db, int64_t id);
[[nodiscard]] Result<PermissionRequest> GetPermissionRequestByToken(StatementRunner& db, std::string_view token);
// The requester's pending request renewed last.
[[nodiscard]] Result<PermissionRequest> GetPendingPermissionRequest(StatementRunner& db, int64_t appId,
                                                                    int64_t requesterId);
// Renews the request with its role at the database's time; API error 18.
[[nodiscard]] Status UpdatePermissionRequest(StatementRunner& db, const PermissionRequest& request);
// Approves the requests now; API error 18 when none changed.
[[nodiscard]] Status SetPermissionRequestApproved(StatementRunner& db, const std::vector<int64_t>& ids);
// The users' pending requests for the item, approved at once; the rows come
// back with the approval's error, if any.
[[nodiscard]] Result<std::vector<ExtendedPermissionRequest>> FindAndApprovePermissionRequestsForApp(
    StatementRunner& db, int64_t appId, const std::vector<int64_t>& userIds);

}  // namespace halyard::store
