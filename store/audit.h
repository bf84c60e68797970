// The audit log: entries of what users and the server itself did, each with
// the rows of the records it names, written in one transaction and read page
// by page; the catalogue of the 97 numbered actions shared by every writer;
// and the entry's JSON, CSV and log-field forms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/audit_object.h"
#include "store/null_types.h"
#include "store/paging/paging.h"
#include "store/store.h"
#include "store/storetypes/sql_value.h"
#include "util/csv.h"
#include "util/errors.h"
#include "util/record_fields.h"
#include "util/value.h"
#include "zqlog/fields.h"

namespace halyard::store {

// The number of an action in the catalogue; every writer names its action
// by it, so the numbers never change.
enum class AuditAction : int32_t {
  AddUser = 0,
  EditUser = 1,
  RemoveUser = 2,
  UpdateLockUser = 3,
  AddApplication = 4,
  RemoveApplication = 5,
  EditApplication = 6,
  CreateVariant = 7,
  EditVariant = 8,
  PromoteVariant = 9,
  DuplicateVariant = 10,
  RemoveVariant = 11,
  CreateVariantManualOverrides = 12,
  PromoteVariantManualOverrides = 13,
  VariantSender = 14,
  VariantRender = 15,
  DeployApplication = 16,
  UploadBundle = 17,
  RemoveBundle = 18,
  DownloadBundle = 19,
  ActivateBundle = 20,
  LaunchBundle = 21,
  ActivateToken = 22,
  AddGroup = 23,
  RemoveGroup = 24,
  AddGroupMember = 25,
  RemoveGroupMember = 26,
  AssignUserAppRole = 27,
  RemoveUserAppRole = 28,
  AssignGroupAppRole = 29,
  RemoveGroupAppRole = 30,
  ClearAppViewerAcl = 31,
  AddApiKey = 32,
  RemoveApiKey = 33,
  AddVanity = 34,
  UpdateVanity = 35,
  RemoveVanity = 36,
  AddTag = 37,
  RemoveTag = 38,
  UpdateTag = 39,
  AssignTagToParent = 40,
  AddAppTag = 41,
  RemoveAppTag = 42,
  SubscribeAppVariant = 43,
  UnsubscribeAppVariant = 44,
  UpdateSchedule = 45,
  AddSchedule = 46,
  RemoveSchedule = 47,
  SetPassword = 48,
  AddUserFromTicket = 49,
  RemoveRendering = 50,
  UpdatedEnvironmentVariables = 51,
  RemoveTagDescendant = 52,
  AddTagWithParent = 53,
  AddThumbnailToContent = 54,
  DeleteThumbnailFromContent = 55,
  ReassignVariantKey = 56,
  EditGroup = 57,
  EditApiKey = 58,
  SetGitRepo = 59,
  FetchGitRepo = 60,
  UserLogin = 61,
  UserLoginFailure = 62,
  WebSudo = 63,
  RemovePythonEnvironment = 64,
  TransferContent = 65,
  PermissionRequest = 66,
  ClearVariantEmailAll = 67,
  BuildApplication = 68,
  RegisterKillJobOrder = 69,
  UpdateGitRepo = 70,
  RemoveGitRepo = 71,
  AddExecutionEnvironment = 72,
  BundleGitRepo = 73,
  RemoveExecutionEnvironment = 74,
  UpdateExecutionEnvironment = 75,
  DeleteRuntimeCache = 76,
  CreateOauthIntegration = 77,
  RemoveOauthIntegration = 78,
  UpdateOauthIntegration = 79,
  CreateOauthAssociations = 80,
  RemoveOauthAssociation = 81,
  RemoveOauthSession = 82,
  OauthIntegrationLogin = 83,
  OauthIntegrationLogout = 84,
  OauthIntegrationCallback = 85,
  CreateShareLink = 86,
  RemoveShareLink = 87,
  CreateExecutionEnvironmentPermission = 88,
  DeleteExecutionEnvironmentPermission = 89,
  SetCustomDocumentation = 90,
  DeleteCustomDocumentation = 91,
  AddServiceToken = 92,
  RemoveServiceToken = 93,
  OauthServerClientRegister = 94,
  OauthServerAuthorize = 95,
  OauthServerTokenFailure = 96,
};

// One catalogue row. "NoDoc" documentation keeps an action out of the
// published list of actions.
struct actionDetail {
  std::string_view Name;
  std::string_view Description;  // the template of the entry's event text
  std::string_view Documentation;
};

inline constexpr int ExpectedActionDetailCount = 97;

// The catalogue in number order.
std::span<const actionDetail> actionDetails();

// Name and documentation of one catalogue row, as the catalogue reader
// gives them out.
struct AuditActionDetailRecord {
  std::string Name;
  std::string Documentation;
  friend bool operator==(const AuditActionDetailRecord&, const AuditActionDetailRecord&) = default;
};

// Every catalogue row in number order, the "NoDoc" ones included.
std::vector<AuditActionDetailRecord> GetAllAuditActionDetailRecords();

// "audit log actor not present".
extern const Error ErrMissingAuditLogActor;

// One row of audit_logs.
struct ActionEntry {
  int64_t Id = 0;
  TimePoint Time{};
  int64_t UserId = 0;
  NullGUID UserGuid;
  std::string UserDescription;
  std::string Action;
  std::string EventDescription;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &ActionEntry::Id, "id", "id"),
                      util::Column("Time", &ActionEntry::Time, "time", "time"),
                      util::Column("UserId", &ActionEntry::UserId, "user_id", "user_id"),
                      util::Column("UserGuid", &ActionEntry::UserGuid, "user_guid", "user_guid"),
                      util::Column("UserDescription", &ActionEntry::UserDescription, "user_desc", "user_desc"),
                      util::Column("Action", &ActionEntry::Action, "action", "action"),
                      util::Column("EventDescription", &ActionEntry::EventDescription, "event_desc", "event_desc")};
  }

  // {"id","time","user_id","user_guid","user_description","action",
  // "event_description"}, every value a string; the time in RFC 3339 to
  // the second, the GUID all zeros when null.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // MarshalJSON, or "" (and an error line in the log) when it fails.
  std::string ToJSON() const;
  // One record: id, time in the Go layout timeFormat, then user id, user
  // GUID, user description, action, event description; with
  // swappedEventUser action and event description come before the user.
  [[nodiscard]] Status WriteCSV(util::CSVWriter& writer, std::string_view timeFormat, bool swappedEventUser) const;
  // The unswapped record with an RFC 3339 time, comma separated, without
  // the line end or surrounding blanks; "" (and an error line) on failure.
  std::string ToCSV() const;
  // The fields of the entry's audit log line, merged with those of the
  // records it names; the "actor" record gives only actor_id, actor_guid
  // and actor_role.
  zqlog::Fields LogFields(const AuditObjects& objects) const;
};

// A new, unwritten entry: the time now, the actor's id, GUID and
// description, the action's name and its template filled with params.
ActionEntry MakeActionEntry(const AuditLogActor& actor, AuditAction action, std::span<const Value> params);
template <class... A>
ActionEntry MakeActionEntry(const AuditLogActor& actor, AuditAction action, const A&... params) {
  const Value values[] = {Value(params)..., Value()};
  return MakeActionEntry(actor, action, std::span<const Value>(values, sizeof...(A)));
}

// Writes an entry for actor with the records it names, inside db's
// transaction when db is one, else in a transaction of its own, and
// returns it with its id. ErrMissingAuditLogActor, before anything is
// written, for an actor without id and description.
[[nodiscard]] Result<ActionEntry> InsertAuditLog(Store& db, const AuditLogActor& actor, AuditAction action,
                                                 const AuditObjects& objects, std::span<const Value> params);
template <class... A>
[[nodiscard]] Result<ActionEntry> InsertAuditLog(Store& db, const AuditLogActor& actor, AuditAction action,
                                                 const AuditObjects& objects, const A&... params) {
  const Value values[] = {Value(params)..., Value()};
  return InsertAuditLog(db, actor, action, objects, std::span<const Value>(values, sizeof...(A)));
}

// Writes an entry the caller made, the same way; entry receives the stored
// row (its id).
[[nodiscard]] Status InsertAuditEntry(Store& db, ActionEntry& entry, const AuditObjects& objects);

// The object rows of entry, "subject" before "object" before "actor"
// (relationship descending); none is an empty list.
[[nodiscard]] Result<std::vector<AuditActionObject>> GetAuditActionObjects(StatementRunner& db,
                                                                           const ActionEntry& entry);

// A page request of the audit log. Limit above the 32-bit range reads as
// the largest 32-bit count.
struct GetAuditLogsParams {
  bool First = false;
  NullInt64 Next{};
  NullInt64 Previous{};
  bool Last = false;
  int64_t Limit = 0;
  bool AscOrder = false;
};

struct GetAuditLogsResult {
  std::vector<ActionEntry> Logs;
  paging::Cursors Cursors;
};

// One page in the listing order (ascending ids with AscOrder). Fails with
// "inconsistent query params" or "limit cannot be zero or negative".
[[nodiscard]] Result<std::vector<ActionEntry>> GetAuditLogs(StatementRunner& db, const GetAuditLogsParams& params);
// The page with cursors: Previous carries the first id when entries lie
// before it, Next the last id when entries lie beyond it.
[[nodiscard]] Result<GetAuditLogsResult> GetAuditLogsAndPaging(StatementRunner& db,
                                                               const GetAuditLogsParams& params);

// "MAX" or "MIN".
using TimestampMatcher = std::string_view;
inline constexpr TimestampMatcher TimestampMatcherMax = "MAX";
inline constexpr TimestampMatcher TimestampMatcherMin = "MIN";

// "MAX": the largest id of the entries strictly before t; "MIN": the
// smallest id of the entries at or after t; 0 when none. Another matcher
// fails before any query.
[[nodiscard]] Result<int64_t> GetIdMatchingTimestamp(StatementRunner& db, TimePoint t, TimestampMatcher matcher);

}  // namespace halyard::store
