// The content item operations of the store: creation, updates, reads and
// counts of apps rows and the build marks that move an item and its active
// bundle through a build together. Roles, removal and transfer, listings
// and environment variables have files of their own.
#pragma once

#include <cstdint>
#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "store/app_record.h"
#include "store/executor.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/storetypes/ids.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

// The git source of an item as it is shown with the item.
struct AppGitRecord {
  int64_t Id = 0;
  std::string RepositoryURL;
  std::string Branch;
  std::string ContentPath;
  std::string LastKnownCommit;
  bool Enabled = false;
  std::string LastError;
  static constexpr auto Fields() {
    using R = AppGitRecord;
    return std::tuple{util::Field("Id", &R::Id, "id"), util::Field("RepositoryURL", &R::RepositoryURL, "repository_url"),
                      util::Field("Branch", &R::Branch, "branch"),
                      util::Field("ContentPath", &R::ContentPath, "content_path"),
                      util::Field("LastKnownCommit", &R::LastKnownCommit, "last_known_commit"),
                      util::Field("Enabled", &R::Enabled, "enabled"), util::Field("LastError", &R::LastError, "last_error")};
  }
};

// A content item as one requester sees it, with its owner's user columns.
struct AuthAppRecord {
  AppRecord App;
  HasRole Role;
  NullString OwnerFirstName;
  NullString OwnerLastName;
  NullString OwnerUsername;
  ::halyard::store::GUID OwnerGuid;
  NullString OwnerEmail;
  bool OwnerLocked = false;
  bool Bookmarked = false;
  // The user whose view this is; the owner in unpersonalised reads.
  int64_t AuthUserId = 0;
  // Filled by callers.
  bool IsScheduled = false;
  std::shared_ptr<AppGitRecord> GitRecord;

  static constexpr auto Fields() {
    using R = AuthAppRecord;
    return std::tuple{util::Embedded("AppRecord", &R::App), util::Embedded("HasRole", &R::Role),
                      util::Column("OwnerFirstName", &R::OwnerFirstName, "owner_first_name", "owner_first_name"),
                      util::Column("OwnerLastName", &R::OwnerLastName, "owner_last_name", "owner_last_name"),
                      util::Column("OwnerUsername", &R::OwnerUsername, "owner_username", "owner_username"),
                      util::Column("OwnerGuid", &R::OwnerGuid, "owner_guid", "owner_guid"),
                      util::Column("OwnerEmail", &R::OwnerEmail, "owner_email", "owner_email"),
                      util::Column("OwnerLocked", &R::OwnerLocked, "owner_locked", "owner_locked"),
                      util::Column("Bookmarked", &R::Bookmarked, "bookmarked", "-"),
                      util::Column("AuthUserId", &R::AuthUserId, "user_id", "-"),
                      util::Column("IsScheduled", &R::IsScheduled, "-", "is_scheduled"),
                      util::Column("GitRecord", &R::GitRecord, "-", "git")};
  }
};

struct AppModeCount {
  worker::apptypes::AppMode AppMode;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return std::tuple{util::Column("AppMode", &AppModeCount::AppMode, "app_mode", "app_mode"),
                      util::Column("Count", &AppModeCount::Count, "count", "count")};
  }
  friend bool operator==(const AppModeCount&, const AppModeCount&) = default;
};

struct RuntimeCount {
  std::string Language;
  std::string Version;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Language", &RuntimeCount::Language, "language", "language"),
                      util::Column("Version", &RuntimeCount::Version, "version", "version"),
                      util::Column("Count", &RuntimeCount::Count, "content_count", "content_count")};
  }
  friend bool operator==(const RuntimeCount&, const RuntimeCount&) = default;
};

struct AccessTypeCount {
  std::string AccessType;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return std::tuple{util::Column("AccessType", &AccessTypeCount::AccessType, "access_type", "access_type"),
                      util::Column("Count", &AccessTypeCount::Count, "content_count", "content_count")};
  }
  friend bool operator==(const AccessTypeCount&, const AccessTypeCount&) = default;
};

// Inserts the item and reads the stored row back (id, GUID and times). A
// GUID of the record's own must be RFC 4122 version 4 ("not a RFC4122v4
// GUID: %s", nothing written); an empty one takes the database's.
[[nodiscard]] Status CreateAppRecord(StatementRunner& db, AppRecord& app);
// Writes every column the insert writes, in db's transaction or one of its
// own; API error 18 when no row changed.
[[nodiscard]] Status UpdateAppRecord(Store& db, const AppRecord& app);
// Writes only the named columns of the row with app's id, so that what
// others wrote meanwhile to the rest (the active bundle, build results)
// stays; API error 18 when no row changed. A column the item does not write
// is a programmer error, refused before any statement.
[[nodiscard]] Status UpdateAppSettings(StatementRunner& db, const AppRecord& app,
                                       std::span<const std::string_view> columns);
// Sets last_deployed_time to the database's clock.
[[nodiscard]] Status UpdateAppDeployedTime(StatementRunner& db, int64_t appId);

// Starts a build of the item's active bundle: the bundle's mark, then the
// item's, in a transaction of its own. The item moves to 1 only from 0 or 2
// and only while bundleId is its active bundle; otherwise API error 18 and
// nothing changes. Inside a transaction: "nested transactions are not
// supported.".
[[nodiscard]] Status MarkAppBundleBuildStarted(Store& db, int64_t appId, storetypes::BundleId bundleId);
// Writes the result to the bundle and to the item while bundleId is still
// its active bundle, in a transaction of its own.
[[nodiscard]] Status MarkAppBundleBuildComplete(Store& db, int64_t appId, storetypes::BundleId bundleId,
                                                const BuildResult& result);
// Every item at build status 1 goes back to 0.
[[nodiscard]] Status ClearActiveAppBuilds(StatementRunner& db);
// Bundles, then items, from 1 back to 0 in one transaction of its own: the
// builds a stopped server left behind are forgotten.
[[nodiscard]] Status ClearActiveAppBundleBuilds(Store& db);

// API error 4 when there is no row.
[[nodiscard]] Result<AppRecord> GetAppRecord(StatementRunner& db, int64_t id);
[[nodiscard]] Result<AppRecord> GetAppByGuid(StatementRunner& db, const GUID& guid);
// The item with its owner's columns; its role stays "".
[[nodiscard]] Result<AuthAppRecord> GetAuthAppRecord(StatementRunner& db, int64_t id);
// Ids without a row are left out; an empty list asks nothing.
[[nodiscard]] Result<std::vector<AppRecord>> GetAppRecords(StatementRunner& db, const std::vector<int64_t>& ids);
// By ascending id.
[[nodiscard]] Result<std::vector<AppRecord>> GetAllAppRecords(StatementRunner& db);
// Items open to everyone that are served by running processes, by id.
[[nodiscard]] Result<std::vector<AppRecord>> GetAppRecordsWorkerAllAccess(StatementRunner& db);
// Built, unlocked items with an active bundle and a process minimum above 0.
[[nodiscard]] Result<std::vector<AppRecord>> GetPreloadAppRecords(StatementRunner& db);

[[nodiscard]] Result<int64_t> CountAllApps(StatementRunner& db);
[[nodiscard]] Result<std::vector<AppModeCount>> CountAppsByAppMode(StatementRunner& db);
// R, then Python, then the publishing system, per version.
[[nodiscard]] Result<std::vector<RuntimeCount>> CountAppsByRuntime(StatementRunner& db);
[[nodiscard]] Result<std::vector<AccessTypeCount>> CountAppsByAccessType(StatementRunner& db);
// Per mode, the items with an active process-running job, by mode.
[[nodiscard]] Result<std::vector<AppModeCount>> CountRunningAppsByType(StatementRunner& db);

namespace internal {
// The stored columns of Rec other than except, as "a, b" and ":a, :b".
template <Record Rec>
std::pair<std::string, std::string> InsertColumns(std::span<const std::string_view> except) {
  std::string columns, values;
  for (const auto& b : ColumnBindings<Rec>()) {
    if (std::find(except.begin(), except.end(), b.column) != except.end()) continue;
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += b.column;
    values += ":" + std::string(b.column);
  }
  return {columns, values};
}
// "a = :a, b = :b" for the stored columns of Rec other than except.
template <Record Rec>
std::string UpdateAssignments(std::span<const std::string_view> except) {
  std::string out;
  for (const auto& b : ColumnBindings<Rec>()) {
    if (std::find(except.begin(), except.end(), b.column) != except.end()) continue;
    if (!out.empty()) out += ", ";
    out += std::string(b.column) + " = :" + std::string(b.column);
  }
  return out;
}
}  // namespace internal

}  // namespace halyard::store
