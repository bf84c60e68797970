/*
 * Reads and writes the rows of the git table and converts a record to and from JSON and audit
 * data. The helpers at the top settle what a missing row means: a single read or an update by id
 * turns it into a numbered API error, while a list is just empty. The two updates by repository
 * and branch accept any number of matching rows, none included. Each function runs on the
 * StatementRunner it is given and starts no transaction itself.
 */
#include "store/git_records.h"

#include "api/api_error.h"
#include "store/content_config.h"
#include "store/errors.h"
#include "store/identity_config.h"
#include "store/store.h"
#include "util/fmt.h"
#include "util/git_cache_dir.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::store {

namespace {

// Parameters of UpdateGitRecordsFetchSuccess. The last argument of each Column is the name the SQL
// binds, so the URL is :repository there although the table's column is repository_url.
struct fetchSuccess {
  std::string Repository, Branch, Commit;
  TimePoint FetchedTime{};
  static constexpr auto Fields() {
    return std::tuple{util::Column("Repository", &fetchSuccess::Repository, "repository"),
                      util::Column("Branch", &fetchSuccess::Branch, "branch"),
                      util::Column("Commit", &fetchSuccess::Commit, "commit"),
                      util::Column("FetchedTime", &fetchSuccess::FetchedTime, "fetched_time")};
  }
};

// Parameters of UpdateGitRecordsFetchError, bound by name in the same way; a name changed here
// must change in that statement too.
struct fetchError {
  std::string Repository, Branch, LastError;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Repository", &fetchError::Repository, "repository"),
                      util::Column("Branch", &fetchError::Branch, "branch"),
                      util::Column("LastError", &fetchError::LastError, "last_error")};
  }
};

// Passes a single argument, so the query must hold exactly one placeholder. No row becomes API
// error 4.
Result<GitRecord> getOne(StatementRunner& db, std::string_view query, SqlValue arg) {
  GitRecord git;
  HY_TRY(NoRowsAs(db.GetArgs(git, db.Rebind(query), {std::move(arg)}), 4));
  return git;
}

Result<std::vector<GitRecord>> selectMany(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  std::vector<GitRecord> rows;
  HY_TRY(db.SelectArgs(rows, db.Rebind(query), std::move(args)));
  return rows;
}

// Looks at the error first, because the row count exists only in a successful result. A count of 0
// means that no row has the record's id.
Status changedOne(const Result<ExecResult>& r) {
  if (!r) return Unexpected(r.error());
  if (r->RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

}  // namespace

Result<std::string> GitRecord::RepositoryDir() const {
  // Worked out from the current settings at each call and not stored in the record: a DataDir of
  // /data gives /data/git as the root.
  return util::GitRepositoryCacheDir(CurrentContentSettings().DataDir + "/git", RepositoryURL);
}

AuditActionObject GitRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id.Int64();
  o.ObjectType = "git_record";
  // An AppId of 42 gives "AppId: 42"; the record's own id goes into ObjectId.
  o.ObjectDesc = Sprintf("AppId: %d", AppId);
  return o;
}

zqlog::Fields GitRecord::AuditLogFields() const {
  return {{"git_url", RepositoryURL}, {"git_path", ContentPath}, {"git_branch", Branch}};
}

Result<std::string> GitRecord::MarshalJSON() const {
  // The ordered type keeps the keys in the order they are assigned below; the plain json type
  // would sort them.
  nlohmann::ordered_json j;
  j["Id"] = Id.Int64();
  j["AppId"] = AppId;
  j["RepositoryURL"] = RepositoryURL;
  j["Branch"] = Branch;
  j["LastKnownCommit"] = LastKnownCommit;
  j["LastFetchedTime"] = util::FormatTime(LastFetchedTime, util::kRFC3339Nano, true);
  j["ContentPath"] = ContentPath;
  j["Enabled"] = Enabled;
  j["LastError"] = LastError;
  return util::MarshalJSON(j);
}

Status GitRecord::UnmarshalJSON(std::string_view json) {
  HY_TRY_ASSIGN(nlohmann::json j, util::ParseJSON(json));
  // value() works on objects only and throws for an array or a scalar, so those are turned away
  // here with a clearer message.
  if (!j.is_object()) return Unexpected(errors::New("git record: not a JSON object"));
  // Filled on the side and moved into *this at the very end, so input that fails halfway leaves
  // the record as it was.
  GitRecord r;
  try {
    // A missing key takes the default, but a key with the wrong type throws: {} gives an AppId of
    // 0, while {"AppId": "7"} ends in the catch below as an error.
    r.Id = GitRecordId(j.value("Id", int64_t{0}));
    r.AppId = j.value("AppId", int64_t{0});
    r.RepositoryURL = j.value("RepositoryURL", "");
    r.Branch = j.value("Branch", "");
    r.LastKnownCommit = j.value("LastKnownCommit", "");
    // A missing or empty time keeps the default TimePoint; any other text has to parse or the
    // whole call fails.
    if (auto t = j.value("LastFetchedTime", ""); !t.empty()) {
      HY_TRY_ASSIGN(r.LastFetchedTime, ParseTimeText(t));
    }
    r.ContentPath = j.value("ContentPath", "");
    r.Enabled = j.value("Enabled", false);
    r.LastError = j.value("LastError", "");
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Errorf("git record: %s", std::string(e.what())));
  }
  *this = std::move(r);
  return Ok();
}

// The :names are the column names from GitRecord::Fields. A new field has to be added there, to
// both lists here and to UpdateGitRecord, or it is not stored.
Status CreateGitRecord(StatementRunner& db, GitRecord& git) {
  return InsertReturning(db,
                         "INSERT INTO git (app_id, repository_url, branch, last_known_commit, last_fetched_time, "
                         "content_path, enabled, last_error) VALUES (:app_id, :repository_url, :branch, "
                         ":last_known_commit, :last_fetched_time, :content_path, :enabled, :last_error)",
                         git);
}

Status DeleteGitRecordByAppId(StatementRunner& db, int64_t appId) {
  // Removes all rows of the item, however many there are; only a count of 0 is an error.
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind("DELETE FROM git WHERE app_id = ?"), appId));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
  return Ok();
}

Result<GitRecord> GetGitRecordByAppId(StatementRunner& db, int64_t appId) {
  return getOne(db, "SELECT * FROM git WHERE app_id = ? LIMIT 1", SqlValue::Int(appId));
}

Result<GitRecord> GetGitRecordById(StatementRunner& db, GitRecordId id) {
  return getOne(db, "SELECT * FROM git WHERE id = ?", SqlValue::Int(id.Int64()));
}

Result<std::vector<GitRecord>> ListGitRecordsByRepositoryURLAndBranch(StatementRunner& db, std::string_view url,
                                                                     std::string_view branch) {
  return selectMany(db, "SELECT * FROM git WHERE repository_url = ? AND branch = ?",
                    {SqlValue::Text(std::string(url)), SqlValue::Text(std::string(branch))});
}

Result<std::vector<GitRecord>> ListGitRecordsOlderThan(StatementRunner& db, Duration age) {
  // With an age of 10 minutes at 12:00 the cutoff is 11:50, and a row fetched at exactly 11:50 is
  // included.
  TimePoint cutoff = IdentityNow() - std::chrono::duration_cast<TimePoint::duration>(age.chrono());
  return selectMany(db, "SELECT * FROM git WHERE last_fetched_time <= ?", {SqlValue::Time(cutoff)});
}

// The row is found by id alone, so app_id can be changed like the other columns. Every column is
// overwritten, so git should hold a complete record and not just the changed fields.
Status UpdateGitRecord(StatementRunner& db, const GitRecord& git) {
  return changedOne(db.NamedExec("UPDATE git SET app_id = :app_id, repository_url = :repository_url, branch = "
                                 ":branch, last_known_commit = :last_known_commit, last_fetched_time = "
                                 ":last_fetched_time, content_path = :content_path, enabled = :enabled, last_error = "
                                 ":last_error WHERE id = :id",
                                 git));
}

// Leaves the item, URL, branch and path alone, so a fetch that finishes late does not undo an edit
// made to them meanwhile. The enabled flag is written from git, however.
Status UpdateGitRecordFetch(StatementRunner& db, const GitRecord& git) {
  return changedOne(db.NamedExec("UPDATE git SET last_known_commit = :last_known_commit, last_fetched_time = "
                                 ":last_fetched_time, last_error = :last_error, enabled = :enabled WHERE id = :id",
                                 git));
}

// The commit and fetch time keep the values of the last success. Matching no row is not an error,
// since the count is not checked.
Status UpdateGitRecordsFetchError(StatementRunner& db, std::string_view url, std::string_view branch,
                                  std::string_view error) {
  fetchError p{std::string(url), std::string(branch), std::string(error)};
  HY_TRY(db.NamedExec("UPDATE git SET last_error = :last_error WHERE repository_url = :repository AND branch = "
                      ":branch AND enabled",
                      p));
  return Ok();
}

// One statement moves all items that share the repository and branch to the same commit and time
// and clears their error. Disabled rows keep their old state, and matching none still returns Ok.
Status UpdateGitRecordsFetchSuccess(StatementRunner& db, std::string_view url, std::string_view branch,
                                    std::string_view commit, TimePoint fetched) {
  fetchSuccess p{std::string(url), std::string(branch), std::string(commit), fetched};
  HY_TRY(db.NamedExec("UPDATE git SET last_known_commit = :commit, last_fetched_time = :fetched_time, last_error = "
                      "'' WHERE repository_url = :repository AND branch = :branch AND enabled",
                      p));
  return Ok();
}

}  // namespace halyard::store
