/*
 * Stores and reads usage records: app sessions, resource and content hits, bundle build times,
 * server uptimes and logins. Hits go through one batch writer, which splits the rows into
 * statements of a few sizes and reuses argument and text buffers kept per thread. Lists of
 * sessions and resource hits go through one page reader, which applies the same filter to the rows
 * and to the cursors around them. ServerStarted leaves its id in the store and
 * BriscaSessionStarted stamps that id on new sessions, so the server's start has to be recorded
 * first.
 */
#include "store/instrumentation.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "store/errors.h"
#include "store/filter/sql_clause.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/recent_keys.h"
#include "util/timefmt.h"

namespace halyard::store {

namespace {

TimePoint now() { return std::chrono::system_clock::now(); }

std::string rfc3339(TimePoint t) { return util::FormatTime(t, "2006-01-02T15:04:05Z07:00", true); }

void appendNullString(std::string& out, const NullString& s) {
  if (s.Valid) {
    util::AppendJSONString(out, s.String);
  } else {
    out.append("null", 4);
  }
}

NullString stringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // A missing member, a JSON null and a value of another type all give an invalid string. An empty
  // string stays valid, so it remains distinct from null.
  if (it == j.end() || !it->is_string()) return {};
  return NullString{it->get<std::string>(), true};
}

std::vector<SqlValue> guidValues(const std::vector<GUID>& guids) {
  std::vector<SqlValue> out;
  out.reserve(guids.size());
  for (const auto& g : guids) {
    auto v = g.Value();
    // A GUID that can't be converted becomes NULL, which equals nothing in an IN list, so it
    // selects no rows instead of failing the query.
    out.push_back(v ? std::move(*v) : SqlValue::Null());
  }
  return out;
}

paging::Params pagingParams(int32_t limit, bool first, const NullInt64& previous, const NullInt64& next, bool last,
                            bool asc) {
  // Params is filled by position, with the next cursor ahead of the previous one, while this
  // function takes them the other way round. Both have the same type, so the compiler would not
  // notice a swap.
  return paging::Params{first, paging::Cursor{next.Int64, next.Valid}, paging::Cursor{previous.Int64, previous.Valid},
                        last, limit, asc};
}

template <class T>
Result<UsagePage<T>> readPage(StatementRunner& db, std::string_view table, const paging::Params& params,
                              const paging::FilterBuilderFunction& builder) {
  HY_TRY_ASSIGN(auto built, paging::BuildClauseWithFilter(params, builder));
  UsagePage<T> page;
  // The table name goes into the SQL as text, so it must be a constant of the code and never
  // input.
  HY_TRY(built.clause.ExecuteSelect(db, "SELECT * FROM " + std::string(table), page.Records));
  // The rows are put into page order before the cursors are made, because these are taken from the
  // ids of the first and last record as the caller sees them.
  if (built.reverseResults) std::reverse(page.Records.begin(), page.Records.end());
  // An empty page has no first or last id to build cursors from, so it returns with default ones.
  if (page.Records.empty()) return page;
  HY_TRY_ASSIGN(page.Cursors, paging::GenerateCursorsWithFilter(db, table, page.Records.front().Id,
                                                               page.Records.back().Id, params, builder));
  return page;
}

// Rows per INSERT: well inside the parameter limits of both databases.
constexpr size_t kRowsPerStatement = 512;

// The rows of one statement of a batch. A batch of the writer's usual
// size is one statement of its own text: one statement to run, and no
// transaction around it. Other batches go in statements of 512, 64, 8 and
// 1 rows, so that a batch of any size uses at most five texts per table,
// each prepared once per connection and kept by its statement cache (a
// text per batch size was prepared anew for nearly every batch). Preparing
// a text costs several times what running its rows does, and each
// connection of the pool prepares its own: a text per power of two cost
// more to prepare than the statements it saved.
size_t rowsOfStatement(size_t left, size_t batchRows) {
  // Compared with the rows still left, not the whole batch: with batchRows 100, 612 rows go as 512
  // and then 100. With another batchRows, 100 rows go as one statement of 64, four of 8 and four
  // of 1.
  if (left == batchRows && batchRows <= kRowsPerStatement) return left;
  // Dividing by 8 steps through 512, 64 and 8; at 1 the loop ends and the last return takes over.
  for (size_t n = kRowsPerStatement; n > 1; n /= 8) {
    if (left >= n) return n;
  }
  return 1;
}

// The arguments of a writer's statements, refilled in place batch after
// batch: a GUID (one byte past a string's inline room) or a visit's text
// then allocates only when it outgrows what the value held before.
std::vector<SqlValue>& keptArgs() {
  thread_local std::vector<SqlValue> args;
  return args;
}

// The text of an INSERT of n rows into table, kept by the thread for the
// texts it used last: a batch of the usual size used to build its text of
// some thousand characters anew, placeholder by placeholder.
struct InsertKey {
  std::string table;
  size_t n = 0;
};
// Lets the cache be searched with a view of the table name; a string is built only when a new text
// is stored.
struct InsertLookup {
  std::string_view table;
  size_t n;
  friend bool operator==(const InsertKey& k, const InsertLookup& l) { return k.n == l.n && k.table == l.table; }
};

// The key is the table and the row count only, so a table must be given the same columns and width
// at every call, or a text made for other columns would come back. The width must be at least 1.
// The result refers to the thread's cache, so use it before asking for another text.
const std::string& insertText(std::string_view table, std::string_view columns, size_t width, size_t n) {
  thread_local util::RecentKeys<InsertKey, std::string, 8> texts;
  if (const std::string* text = texts.Find(InsertLookup{table, n})) return *text;
  // For width 4 this makes seven question marks in brackets; the loop then turns every second one
  // into a comma, giving "(?,?,?,?)".
  std::string placeholders = "(" + std::string(2 * width - 1, '?') + ")";
  for (size_t i = 2; i + 1 < placeholders.size(); i += 2) placeholders[i] = ',';
  std::string text = Sprintf("INSERT INTO %s (%s) VALUES ", std::string(table), std::string(columns));
  text.reserve(text.size() + n * (placeholders.size() + 2));
  for (size_t r = 0; r < n; r++) {
    if (r > 0) text += ", ";
    text += placeholders;
  }
  return texts.Put(InsertKey{std::string(table), n}, std::move(text));
}

// Inserts rows of width columns, in one transaction when the batch takes
// several statements, so that it is stored all or none. rowArgs(i, out)
// sets the width values of row i.
template <class RowArgs>
Status insertBatch(InstrumentationStore& db, std::string_view table, std::string_view columns, size_t width,
                   size_t rows, size_t batchRows, const RowArgs& rowArgs) {
  // An empty batch is an error, not a no-op, so callers must check before they call.
  if (rows == 0) return Unexpected(Errorf("no rows to insert into %s", std::string(table)));
  // Statements go through the runner passed in, not through db, since within InTransaction that
  // runner carries the transaction.
  auto run = [&](StatementRunner& runner) -> Status {
    // One buffer serves the whole thread, so rowArgs must not start another batch insert: that
    // would overwrite the rows already set.
    std::vector<SqlValue>& args = keptArgs();
    std::string rebound;
    for (size_t start = 0; start < rows;) {
      const size_t n = rowsOfStatement(rows - start, batchRows);
      // The buffer only grows. After a larger statement it still holds old values past n * width,
      // which is why the span below is cut to exactly that length.
      if (args.size() < n * width) args.resize(n * width);
      // Row r of this statement is row start + r of the batch. A row that can't be converted ends
      // the run before its statement is sent.
      for (size_t r = 0; r < n; r++) HY_TRY(rowArgs(start + r, args.data() + r * width));
      HY_TRY(runner.ExecSpan(runner.RebindView(insertText(table, columns, width, n), rebound),
                             std::span<const SqlValue>(args.data(), n * width)));
      start += n;
    }
    return Ok();
  };
  // When the first statement already takes every row, it is all or none by itself. With batchRows
  // 100, 64 rows run directly, while 65 rows need statements of 64 and 1 and so a transaction.
  if (rowsOfStatement(rows, batchRows) == rows) return run(db);
  return InTransaction(db, run);
}

// Each column's value is set in place, keeping what storage it has.
template <class T>
Status setArg(SqlValue& out, const T& value) {
  // Types without an overload below are converted by ToSql and moved in, which replaces the old
  // value and its storage. This is also the version that can fail.
  auto v = ToSql(value);
  if (!v) return Unexpected(std::move(v).error());
  out = std::move(*v);
  return Ok();
}

Status setArg(SqlValue& out, int64_t value) {
  out.SetInt(value);
  return Ok();
}

Status setArg(SqlValue& out, TimePoint value) {
  out.SetTime(value);
  return Ok();
}

// An invalid value has to be set to NULL explicitly, because the slot still holds what an earlier
// row left there.
Status setArg(SqlValue& out, const NullInt64& value) {
  if (value.Valid) {
    out.SetInt(value.Int64);
  } else {
    out.SetNull();
  }
  return Ok();
}

Status setArg(SqlValue& out, const NullString& value) {
  if (value.Valid) {
    out.SetText(value.String);
  } else {
    out.SetNull();
  }
  return Ok();
}

Status setArg(SqlValue& out, const GUID& value) {
  value.SetValue(out);
  return Ok();
}

Status setArg(SqlValue& out, const NullGUID& value) {
  if (value.Valid) {
    value.GUID.SetValue(out);
  } else {
    out.SetNull();
  }
  return Ok();
}

// The JSON is written straight into the argument's buffer, without the temporary string that Value
// would build.
Status setArg(SqlValue& out, const ContentHitData& value) {
  value.AppendJSON(out.SetBlobInPlace());
  return Ok();
}

// The values of one row, in column order, from out on.
template <class... A>
Status setArgs(SqlValue* out, const A&... values) {
  // Values are set from left to right. After the first failure the remaining ones are skipped and
  // that first error is returned. The caller provides room for as many values as it passes.
  Status st = Ok();
  ((st = st ? setArg(*out++, values) : st), ...);
  return st;
}

// No row and several rows are both errors, and the message gives the count and the key. On success
// the record is moved out of rows.
template <class T>
Result<T> exactlyOne(std::vector<T>& rows, std::string_view what, const Value& key) {
  if (rows.size() != 1) {
    return Unexpected(Errorf("expected 1 result but got %d for %s %v", static_cast<int>(rows.size()),
                             std::string(what), key));
  }
  return std::move(rows.front());
}

}  // namespace

std::string BriscaAppUsage::String() const {
  return Sprintf("{id: %v, userGuid: %v, appGuid: %v, started: %s, ended: %s, uptimeId: %v}", Id,
                 UserGuid.Valid ? UserGuid.GUID.String() : std::string("<nil>"), AppGuid.String(), rfc3339(Started),
                 Ended.Valid ? rfc3339(Ended.Time) : std::string("<nil>"),
                 ServerUptimeId.Valid ? std::to_string(ServerUptimeId.Int64) : std::string("<nil>"));
}

std::string ContentHitData::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

// Appends to out without clearing it. The keys and punctuation take 68 bytes and five nulls 20
// more, so the 128 reserved covers the fixed part; only escapes can make the text outgrow the
// block.
void ContentHitData::AppendJSON(std::string& out) const {
  using namespace std::string_view_literals;
  // One block for the whole text (plain values need no escapes): it grew
  // piece by piece before.
  out.reserve(out.size() + 128 + Path.String.size() + Query.String.size() + UserAgent.String.size() +
              SecFetchDest.String.size() + SecFetchSite.String.size());
  out += "{\"path\":"sv;
  appendNullString(out, Path);
  out += ",\"query\":"sv;
  appendNullString(out, Query);
  out += ",\"user_agent\":"sv;
  appendNullString(out, UserAgent);
  out += ",\"sec_fetch_dest\":"sv;
  appendNullString(out, SecFetchDest);
  out += ",\"sec_fetch_site\":"sv;
  appendNullString(out, SecFetchSite);
  out += '}';
}

Result<SqlValue> ContentHitData::Value() const { return SqlValue::Blob(MarshalJSON()); }

// Only a value that is neither blob nor text, NULL included, is an error. The record is reset
// before parsing, so nothing from an earlier row remains in it.
Status ContentHitData::Scan(const SqlValue& v) {
  if (v.kind() != SqlValue::Kind::Blob && v.kind() != SqlValue::Kind::Text) {
    return Unexpected(Errorf("Could not scan new content hit data; Unsupported type: %s", v.TypeName()));
  }
  *this = ContentHitData{};
  auto parsed = util::ParseJSON(v.AsText());
  // Text that isn't a JSON object leaves all members invalid and still succeeds, so one unreadable
  // row doesn't fail a query over many.
  if (!parsed || !parsed->is_object()) return Ok();
  const nlohmann::json& j = *parsed;
  Path = stringMember(j, "path");
  Query = stringMember(j, "query");
  UserAgent = stringMember(j, "user_agent");
  SecFetchDest = stringMember(j, "sec_fetch_dest");
  SecFetchSite = stringMember(j, "sec_fetch_site");
  return Ok();
}

BriscaAppUsage NewBriscaAppUsage(const NullGUID& user, int64_t appId, const GUID& appGuid, int64_t serverUptimeId) {
  BriscaAppUsage u;
  u.UserGuid = user;
  u.AppId = appId;
  u.Started = now();
  // Ties the session to this run of the server, by which BriscaAppUsageForceEndedByServer can
  // later close it.
  u.ServerUptimeId = NullInt64{serverUptimeId, true};
  u.AppGuid = appGuid;
  u.DataVersion = 1;
  return u;
}

Result<BriscaAppUsage> BriscaSessionStarted(InstrumentationStore& db, const NullGUID& user, int64_t appId,
                                            const GUID& appGuid) {
  BriscaAppUsage u = NewBriscaAppUsage(user, appId, appGuid, db.ServerUptimeId());
  HY_TRY(db.Insert("INSERT INTO brisca_app_usage "
                   "(user_guid, app_id, started, ended, server_uptime_id, app_guid, data_version) "
                   "VALUES (:user_guid, :app_id, :started, :ended, :server_uptime_id, :app_guid, :data_version)",
                   u));
  return u;
}

Status BriscaSessionEnded(InstrumentationStore& db, BriscaAppUsage& record) {
  // The record is changed before the UPDATE, so it keeps the end time even when an error is
  // returned. The row is found by id alone: a second call replaces the earlier end time.
  record.Ended = NullTime{now(), true};
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind("UPDATE brisca_app_usage SET ended = ? WHERE id = ?"), record.Ended,
                                record.Id));
  // An UPDATE that matches nothing succeeds in SQL, so an unknown id shows only in the row count.
  if (r.RowsAffected == 0) return Unexpected(ErrorNoRowsAffected);
  return Ok();
}

Result<BriscaAppUsage> GetBriscaAppUsage(InstrumentationStore& db, int64_t id) {
  std::vector<BriscaAppUsage> rows;
  HY_TRY(db.Select(rows,
                   db.Rebind("SELECT id, user_guid, app_id, started, ended, server_uptime_id, app_guid, data_version "
                             "FROM brisca_app_usage WHERE id = ?"),
                   id));
  return exactlyOne(rows, "usage record id", Value(id));
}

Result<int64_t> BriscaAppUsageForceEndedByServer(InstrumentationStore& db, int64_t serverUptimeId, TimePoint end) {
  // Only open sessions are touched; those that ended normally keep their own end time. The result
  // is the number closed, and 0 is no error.
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind("UPDATE brisca_app_usage SET ended = ? WHERE server_uptime_id = ? AND "
                                          "ended IS NULL"),
                                end, serverUptimeId));
  return r.RowsAffected;
}

Result<UsagePage<BriscaAppUsage>> GetPageOfBriscaAppUsage(InstrumentationStore& db,
                                                          const GetBriscaAppUsageParams& p) {
  // An unset filter adds no condition. The builder may run more than once for a page, so it only
  // adds to the clause it is given and changes nothing else.
  auto builder = [&p](filter::SimpleSqlClause c) {
    if (!p.AppGuids.empty()) c.In("app_guid", guidValues(p.AppGuids));
    if (p.MinDataVersion > 0) c.Where("data_version >= ?", p.MinDataVersion);
    // Keeps sessions that reach into the range, not just those that start in it. With From at
    // 10:00, one from 9:00 to 11:00 and one open since 9:00 both match, while one from 9:00 to
    // 9:30 doesn't.
    if (p.From.Valid) {
      c.Where("(started >= ? OR (started < ? AND ended IS NULL or ended > ?))", p.From.Time, p.From.Time,
              p.From.Time);
    }
    if (p.To.Valid) c.Where("(ended <= ? OR (ended > ? AND started < ?))", p.To.Time, p.To.Time, p.To.Time);
    return c;
  };
  return readPage<BriscaAppUsage>(db, "brisca_app_usage",
                                  pagingParams(p.Limit, p.First, p.Previous, p.Next, p.Last, p.AscOrder), builder);
}

Status RecordBundleBuildMetric(InstrumentationStore& db, storetypes::BundleId bundleId, int64_t appId,
                               const GUID& appGuid, int32_t appMode, TimePoint bundleCreated, TimePoint buildStarted,
                               Duration duration) {
  // A negative duration, as a clock set back during a build can give, is stored as 0.
  HY_TRY(db.Exec(db.Rebind("INSERT INTO bundle_build_metrics (bundle_id, app_id, app_guid, app_mode, "
                           "bundle_created_time, build_started_at, build_duration) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                 bundleId, appId, appGuid, appMode, bundleCreated, buildStarted, std::max<int64_t>(duration.ns, 0)));
  return Ok();
}

Result<std::vector<BundleBuildMetric>> ListBundleBuildMetrics(InstrumentationStore& db, TimePoint start,
                                                              TimePoint end) {
  // Both ends of the range are included, and the oldest build comes first.
  std::vector<BundleBuildMetric> rows;
  HY_TRY(db.Select(rows,
                   db.Rebind("SELECT * FROM bundle_build_metrics WHERE build_started_at >= ? AND build_started_at <= ? "
                             "ORDER BY build_started_at ASC"),
                   start, end));
  return rows;
}

Status InsertResourceHits(InstrumentationStore& db, size_t n,
                          const std::function<const ResourceHitRecord&(size_t)>& hit, size_t batchRows) {
  // The column list, the 11 and the setArgs call must agree in number and order, as values are
  // bound by position. Taking the rows through a function lets a caller keep its records in any
  // container; each reference need only last until its row's arguments are set.
  return insertBatch(db, "xdm_and_static_hits",
                     "user_guid, app_id, variant_id, hit_time, app_guid, variant_key, rendering_id, bundle_id, path, "
                     "data_version, user_agent",
                     11, n, batchRows, [&hit](size_t i, SqlValue* out) {
                       const auto& h = hit(i);
                       return setArgs(out, h.UserGuid, h.AppId, h.VariantId, h.HitTime, h.AppGuid, h.VariantKey,
                                         h.RenderingId, h.BundleId, h.Path, h.DataVersion, h.UserAgent);
                     });
}

Status InsertResourceHits(InstrumentationStore& db, const std::vector<ResourceHitRecord>& hits, size_t batchRows) {
  // The lambda's return type is spelled out because it would otherwise return a copy, and the
  // reference handed on would point to a destroyed temporary.
  return InsertResourceHits(
      db, hits.size(), [&hits](size_t i) -> const ResourceHitRecord& { return hits[i]; }, batchRows);
}

Result<UsagePage<ResourceHitRecord>> GetPageOfResourceHits(InstrumentationStore& db, const GetResourceHitsParams& p) {
  // From and To both include their own instant, and a hit has just one time, so plain comparisons
  // are enough here.
  auto builder = [&p](filter::SimpleSqlClause c) {
    if (!p.AppGuids.empty()) c.In("app_guid", guidValues(p.AppGuids));
    if (p.MinDataVersion > 0) c.Where("data_version >= ?", p.MinDataVersion);
    if (p.UserAgent.Valid) c.Where("user_agent = ?", p.UserAgent.String);
    if (p.From.Valid) c.Where("hit_time >= ?", p.From.Time);
    if (p.To.Valid) c.Where("hit_time <= ?", p.To.Time);
    return c;
  };
  return readPage<ResourceHitRecord>(db, "xdm_and_static_hits",
                                     pagingParams(p.Limit, p.First, p.Previous, p.Next, p.Last, p.AscOrder), builder);
}

Status InsertContentHits(InstrumentationStore& db, const std::vector<ContentHitRecord>& hits, size_t batchRows) {
  // "timestamp" is quoted because it is also the name of an SQL type. The 4 must match the columns
  // listed and the values set below.
  return insertBatch(db, "content_hits", "user_guid, content_guid, \"timestamp\", raw_data", 4, hits.size(), batchRows,
                     [&hits](size_t i, SqlValue* out) {
                       const auto& h = hits[i];
                       return setArgs(out, h.UserGuid, h.ContentGuid, h.Timestamp, h.Data);
                     });
}

Result<std::vector<ContentHitRecord>> GetContentHits(InstrumentationStore& db, const std::vector<GUID>& contentGuids,
                                                     const ContentHitsFilters& filters) {
  auto c = filter::NewClause();
  // An empty list means hits of all content, not of none. The result isn't paged, so the filters
  // alone bound its size.
  if (!contentGuids.empty()) c.In("content_guid", guidValues(contentGuids));
  if (filters.From.Valid) c.Where("\"timestamp\" >= ?", filters.From.Time);
  if (filters.To.Valid) c.Where("\"timestamp\" <= ?", filters.To.Time);
  std::vector<ContentHitRecord> rows;
  HY_TRY(c.ExecuteSelect(db, "SELECT * FROM content_hits", rows));
  return rows;
}

Result<int64_t> ServerStarted(InstrumentationStore& db, std::string_view hostKey) {
  TimePoint t = now();
  int64_t id = 0;
  // RETURNING gives the new id in the same statement. The active column isn't named, so it takes
  // the table's default.
  Status s = db.Get(id,
                    db.Rebind("INSERT INTO server_uptime (host_key, start, last_heartbeat, exited_normally) "
                              "VALUES (?, ?, ?, ?) RETURNING id"),
                    std::string(hostKey), t, t, false);
  // Set on failure too, as 0, so that new sessions are not stamped with the id of an earlier run.
  db.SetServerUptimeId(s ? id : 0);
  if (!s) return Unexpected(s.error());
  return id;
}

Status ServerHeartbeat(InstrumentationStore& db, int64_t id, TimePoint t) {
  // An id without a row changes nothing and is no error.
  HY_TRY(db.Exec(db.Rebind("UPDATE server_uptime SET last_heartbeat = ? WHERE id = ?"), t, id));
  return Ok();
}

Status ServerExited(InstrumentationStore& db, int64_t id, TimePoint t) {
  // The exit time goes into last_heartbeat, so the row's last sign of life is also its end.
  HY_TRY(db.Exec(
      db.Rebind("UPDATE server_uptime SET last_heartbeat = ?, exited_normally = ?, active = ? WHERE id = ?"), t, true,
      false, id));
  return Ok();
}

Status ServerForceExited(InstrumentationStore& db, std::string_view hostKey) {
  // Clears active on every row of the host key but leaves exited_normally alone, so a run that
  // never reached ServerExited stays recorded as not ended normally. A row that ServerStarted has
  // just added would be cleared too, so call this before it.
  HY_TRY(db.Exec(db.Rebind("UPDATE server_uptime SET active = ? WHERE host_key = ?"), false, std::string(hostKey)));
  return Ok();
}

Result<ServerUptimeInfo> GetServerUptimeForId(InstrumentationStore& db, int64_t id) {
  std::vector<ServerUptimeInfo> rows;
  HY_TRY(db.Select(
      rows, db.Rebind("SELECT id, host_key, start, last_heartbeat, exited_normally FROM server_uptime WHERE id = ?"),
      id));
  return exactlyOne(rows, "server uptime record id", Value(id));
}

Result<std::optional<ServerUptimeInfo>> GetServerUptimeActive(InstrumentationStore& db, std::string_view hostKey) {
  std::vector<ServerUptimeInfo> rows;
  HY_TRY(db.Select(rows,
                   db.Rebind("SELECT id, host_key, start, last_heartbeat, exited_normally FROM server_uptime "
                             "WHERE active = ? AND host_key = ?"),
                   true, std::string(hostKey)));
  // No active run is a normal answer, given as an empty optional. Two or more active rows for one
  // host key are an error, raised by exactlyOne.
  if (rows.empty()) return std::optional<ServerUptimeInfo>();
  HY_TRY_ASSIGN(auto one, exactlyOne(rows, "server uptime record hostkey", Value(std::string(hostKey))));
  return std::optional<ServerUptimeInfo>(std::move(one));
}

int64_t GetCurrentServerUptimeId(const InstrumentationStore& db) { return db.ServerUptimeId(); }

Result<int64_t> UserLoggedIn(InstrumentationStore& db, const GUID& user) {
  int64_t id = 0;
  // Each login adds a row of its own; earlier logins of the same user are kept.
  HY_TRY(db.Get(id, db.Rebind("INSERT INTO user_logins (user_guid, login_time) VALUES (?, ?) RETURNING id"), user,
                now()));
  return id;
}

Result<UserLoginInfo> GetUserLoginForId(InstrumentationStore& db, int64_t id) {
  std::vector<UserLoginInfo> rows;
  HY_TRY(db.Select(rows, db.Rebind("SELECT id, user_guid, login_time FROM user_logins WHERE id = ?"), id));
  return exactlyOne(rows, "user login record id", Value(id));
}

}  // namespace halyard::store
