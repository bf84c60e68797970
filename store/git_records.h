// The git sources of content items: the repository, branch and directory an
// item is deployed from, the last commit deployed and the outcome of the
// last fetch. The poller and its fetch workers read and write them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/audit_object.h"
#include "store/executor.h"
#include "store/storetypes/ids.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

using GitRecordId = storetypes::TypedInt<struct GitRecordIdTag>;

struct GitRecord : public AuditObject {
  GitRecordId Id;
  int64_t AppId = 0;
  std::string RepositoryURL;
  std::string Branch;
  std::string LastKnownCommit;
  TimePoint LastFetchedTime{};
  std::string ContentPath;
  bool Enabled = false;
  // Empty after a successful fetch.
  std::string LastError;

  static constexpr auto Fields() {
    using R = GitRecord;
    return std::tuple{util::Column("Id", &R::Id, "id"), util::Column("AppId", &R::AppId, "app_id"),
                      util::Column("RepositoryURL", &R::RepositoryURL, "repository_url"),
                      util::Column("Branch", &R::Branch, "branch"),
                      util::Column("LastKnownCommit", &R::LastKnownCommit, "last_known_commit"),
                      util::Column("LastFetchedTime", &R::LastFetchedTime, "last_fetched_time"),
                      util::Column("ContentPath", &R::ContentPath, "content_path"),
                      util::Column("Enabled", &R::Enabled, "enabled"),
                      util::Column("LastError", &R::LastError, "last_error")};
  }

  // The local copy of the repository under <Server.DataDir>/git; refuses a
  // URL whose host would lead out of it.
  [[nodiscard]] Result<std::string> RepositoryDir() const;
  AuditActionObject AsAuditObject() const override;
  // "git_url", "git_path" and "git_branch".
  zqlog::Fields AuditLogFields() const override;
  // The work-queue payload: the fields under their own names, the fetch
  // time in RFC 3339 with its fraction.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

// Stores the record (its fetch time in UTC) and reads the id back.
[[nodiscard]] Status CreateGitRecord(StatementRunner& db, GitRecord& git);
// API error 17 when the item has none.
[[nodiscard]] Status DeleteGitRecordByAppId(StatementRunner& db, int64_t appId);
// API error 4 when there is none.
[[nodiscard]] Result<GitRecord> GetGitRecordByAppId(StatementRunner& db, int64_t appId);
[[nodiscard]] Result<GitRecord> GetGitRecordById(StatementRunner& db, GitRecordId id);
// Enabled or not, in no order.
[[nodiscard]] Result<std::vector<GitRecord>> ListGitRecordsByRepositoryURLAndBranch(StatementRunner& db,
                                                                                   std::string_view url,
                                                                                   std::string_view branch);
// Fetched at or before now minus age, enabled or not.
[[nodiscard]] Result<std::vector<GitRecord>> ListGitRecordsOlderThan(StatementRunner& db, Duration age);
// Writes every column but the id; API error 18 when there is no row.
[[nodiscard]] Status UpdateGitRecord(StatementRunner& db, const GitRecord& git);
// One item's fetch outcome: commit, fetch time, error and the enabled flag.
[[nodiscard]] Status UpdateGitRecordFetch(StatementRunner& db, const GitRecord& git);
// The error on every enabled row of the repository and branch.
[[nodiscard]] Status UpdateGitRecordsFetchError(StatementRunner& db, std::string_view url, std::string_view branch,
                                                std::string_view error);
// A fetch that succeeded, on every enabled row of the repository and branch.
[[nodiscard]] Status UpdateGitRecordsFetchSuccess(StatementRunner& db, std::string_view url, std::string_view branch,
                                                  std::string_view commit, TimePoint fetched);

}  // namespace halyard::store
