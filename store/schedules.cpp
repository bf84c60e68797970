/*
 * Reads and writes schedules and their history, claims due schedules and converts schedule times
 * between client and stored form. Creating, updating and deleting run the change and its history
 * insert inside one InTransaction call, so both are kept or neither is. A claim takes another
 * path: GetRunnableSchedule begins a transaction and moves it into a RunnableSchedule, which stays
 * open until UpdateScheduleNextRun or Abandon ends it. A null tx_ marks a claim that is over.
 */
#include "store/schedules.h"

#include "api/api_error.h"
#include "store/errors.h"
#include "store/feature_usage.h"
#include "store/id_list.h"
#include "util/fmt.h"
#include "util/time_zone.h"
#include "zqlog/logger.h"

namespace halyard::store {

const Error ErrInvalidChangeType = errors::New("invalid change_type: must be 'created', 'updated', or 'deleted'");

namespace {

// Runs a query that selects whole schedule rows; args must stand in the order of the ?
// placeholders.
Result<std::vector<ScheduleRecord>> list(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  std::vector<ScheduleRecord> out;
  HY_TRY(db.SelectArgs(out, db.Rebind(query), std::move(args)));
  return out;
}

// The schedules whose column holds one of ids.
template <class T>
Result<std::vector<ScheduleRecord>> listIn(StatementRunner& db, std::string_view column, const std::vector<T>& ids) {
  // An empty list is answered here, so the id-list helpers are not called with nothing to match.
  if (ids.empty()) return std::vector<ScheduleRecord>{};
  const std::string driver = db.DriverName();
  // The column name becomes part of the SQL text, so callers pass fixed names only; the ids reach
  // the database as a bound argument.
  return list(db, "SELECT * FROM schedule WHERE " + IdListCondition(driver, column), {IdListArg(driver, ids)});
}

// The date and clock reading of t in zone from (whole seconds) as the same
// reading in zone to.
TimePoint replaceTimezone(TimePoint t, util::TimeZone from, util::TimeZone to) {
  // Rounding down to the second turns 09:00:00.250 into 09:00:00, also for times before 1970. With
  // from null (UTC) and to New York, 09:00 on 2 January 2024 becomes the instant 14:00 UTC.
  auto reading = std::chrono::floor<std::chrono::seconds>(util::LocalReading(t, from));
  return util::InstantOfReading(reading, to);
}

Status transform(ScheduleRecord& s, bool toServer) {
  // The zone is loaded before the first time is touched, so a failed lookup cannot leave the
  // record half converted.
  HY_TRY_ASSIGN(util::TimeZone zone, util::LoadTimeZone(s.Timezone));
  // ScheduledRunTime is not among the converted times, and unset times are skipped so that their
  // filler value is not shifted.
  for (NullTime* t : {&s.StartTime, &s.NextRun, &s.EndTime}) {
    if (!t->Valid) continue;
    t->Time = toServer ? replaceTimezone(t->Time, nullptr, zone) : replaceTimezone(t->Time, zone, nullptr);
  }
  return Ok();
}

}  // namespace

// Takes over a transaction that is still open; from here on the claim is responsible for ending
// it.
RunnableSchedule::RunnableSchedule(std::shared_ptr<Store> tx, ScheduleRecord record)
    : tx_(std::move(tx)), record_(std::move(record)) {}

// Moving the pointer leaves other.tx_ null, so the destructor of the moved-from claim does not end
// the transaction.
RunnableSchedule::RunnableSchedule(RunnableSchedule&& other) noexcept
    : tx_(std::move(other.tx_)), record_(std::move(other.record_)) {}

RunnableSchedule& RunnableSchedule::operator=(RunnableSchedule&& other) noexcept {
  if (this != &other) {
    // The claim held until now must be rolled back before tx_ is overwritten. The self-assignment
    // check above keeps a claim from abandoning itself here.
    Abandon(Unexpected(errors::New("schedule claim replaced")));
    tx_ = std::move(other.tx_);
    record_ = std::move(other.record_);
  }
  return *this;
}

RunnableSchedule::~RunnableSchedule() { Abandon(Unexpected(errors::New("schedule claim dropped"))); }

void RunnableSchedule::Abandon(Status err) {
  // A claim that was ended or moved from returns here, so calling this twice, or destroying the
  // claim afterwards, does nothing more.
  if (tx_ == nullptr) return;
  // An Ok status would complete the transaction as a success, so it is replaced by an error to
  // force the rollback.
  if (err) err = Unexpected(errors::New("schedule claim abandoned"));
  tx_->CompleteTransaction(&err);
  // Tx() dereferences tx_ without a check and must not be called after this.
  tx_.reset();
}

Result<std::optional<RunnableSchedule>> GetRunnableSchedule(Store& db) {
  return GetRunnableSchedule(db, std::span<const int64_t>());
}

// Every way out after BeginTransaction either completes the transaction or moves it into the
// returned claim. The row is selected in that same transaction, so a lock taken on it lasts as
// long as the claim.
Result<std::optional<RunnableSchedule>> GetRunnableSchedule(Store& db, std::span<const int64_t> passOver) {
  HY_TRY_ASSIGN(auto tx, db.BeginTransaction());
  std::string driver = tx->DriverName();
  std::string now;
  if (driver == "sqlite3_custom") {
    now = "DATETIME('now')";
  } else if (driver == "postgres") {
    now = "(now() at time zone 'utc')";
  }
  // With a driver other than the two above, now stays empty and this text is sent as the query;
  // the resulting error takes the rollback path below.
  std::string query = "N/A";
  if (!now.empty()) {
    // A next_run equal to the present second is due, while an end_time equal to it is already
    // over. A null next_run satisfies no comparison, so such a schedule is not picked.
    query = "SELECT * FROM schedule WHERE next_run <= " + now + " AND (end_time IS NULL OR end_time > " + now + ")";
    // Only placeholders vary with the list; the ids themselves are bound.
    if (!passOver.empty()) {
      query += " AND id NOT IN (";
      // Two ids give "AND id NOT IN (?, ?)". An empty list skips the whole clause, because
      // PostgreSQL rejects "NOT IN ()".
      for (size_t i = 0; i < passOver.size(); i++) query += i == 0 ? "?" : ", ?";
      query += ")";
    }
    query += " ORDER BY next_run ASC NULLS LAST LIMIT 1";
    // Rows another server holds are skipped: it takes the next due one
    // instead of waiting for a row that will no longer be due.
    if (driver == "postgres") query += " FOR UPDATE SKIP LOCKED";
  }
  // The times are part of the SQL text, so the ids are the only arguments.
  std::vector<SqlValue> args;
  for (int64_t id : passOver) args.push_back(SqlValue::Int(id));
  ScheduleRecord rec;
  Status s = tx->GetArgs(rec, tx->Rebind(query), std::move(args));
  if (!s && errors::Is(s.error(), ErrNoRows)) {
    // Finding no row is a normal outcome, so the transaction is completed with Ok. That step can
    // fail and report its error through done, which is why done is tested again afterwards.
    Status done = Ok();
    tx->CompleteTransaction(&done);
    if (!done) return Unexpected(done.error());
    return std::optional<RunnableSchedule>();
  }
  if (!s) {
    tx->CompleteTransaction(&s);
    return Unexpected(s.error());
  }
  // Kept apart because UpdateScheduleNextRun later overwrites NextRun in this same record.
  rec.ScheduledRunTime = rec.NextRun;
  return std::optional<RunnableSchedule>(RunnableSchedule(std::move(tx), std::move(rec)));
}

Result<ScheduleRecord> UpdateScheduleNextRun(RunnableSchedule&& claim, TimePoint nextRun) {
  // Moving the claim into a local empties the caller's object at once, so the claim is over for
  // the caller whether the update succeeds or fails.
  RunnableSchedule held(std::move(claim));
  if (held.tx_ == nullptr) return Unexpected(errors::New("schedule claim already ended"));
  Status s = SetNextScheduleRun(*held.tx_, held.record_.Id, nextRun);
  // Completing receives the update's status and can turn a success into a commit error, so s is
  // tested only after it.
  held.tx_->CompleteTransaction(&s);
  // Without the reset, the destructor of held would complete the same transaction a second time.
  held.tx_.reset();
  if (!s) return Unexpected(s.error());
  held.record_.NextRun = NewNullTime(nextRun, true);
  return std::move(held.record_);
}

Result<int64_t> CountAllSchedules(StatementRunner& db) {
  int64_t n = 0;
  HY_TRY(db.Get(n, "SELECT COUNT(*) FROM schedule"));
  return n;
}

Result<int64_t> CountScheduleHistoryByVariantKey(StatementRunner& db, const VariantKey& key) {
  int64_t n = 0;
  HY_TRY(db.Get(n, db.Rebind("SELECT COUNT(*) FROM schedule_history WHERE variant_key = ?"), key));
  return n;
}

Result<std::vector<ScheduleStatusCount>> CountSchedulesByStatus(StatementRunner& db) {
  std::vector<ScheduleStatusCount> out;
  // The inner query numbers an item's queued jobs, newest start first, with the higher id winning
  // a tie. Joining on rn = 1 gives a schedule at most one job, so it is counted once. The CASE
  // order matters: status 0 is "running" before the exit code is looked at, and an ended job with
  // a null exit code falls through to "failure".
  HY_TRY(db.Select(out,
                   "WITH sched_jobs AS (SELECT j.app_id, j.status, j.exit_code, ROW_NUMBER() OVER "
                   "(PARTITION BY j.app_id ORDER BY j.start_time DESC NULLS LAST, j.id DESC) AS rn FROM jobs j "
                   "WHERE j.queued_time IS NOT NULL AND j.status != 3) "
                   "SELECT class AS status, COUNT(*) AS count FROM (SELECT CASE WHEN sj.app_id IS NULL THEN "
                   "'queued' WHEN sj.status = 0 THEN 'running' WHEN sj.exit_code = 0 THEN 'success' "
                   "ELSE 'failure' END AS class FROM schedule s LEFT JOIN sched_jobs sj "
                   "ON sj.app_id = s.app_id AND sj.rn = 1) classes GROUP BY class ORDER BY class"));
  return out;
}

Result<std::vector<ScheduleTypeCount>> CountSchedulesByType(StatementRunner& db) {
  std::vector<ScheduleTypeCount> out;
  HY_TRY(db.Select(out, "SELECT type, COUNT(*) as count FROM schedule GROUP BY type"));
  return out;
}

Status CreateScheduleHistory(StatementRunner& db, ScheduleHistoryRecord& h) {
  // The comparison is exact, so "Created" is refused before a statement runs. Callers inside a
  // transaction return this error, which undoes their own change as well.
  if (h.ChangeType != "created" && h.ChangeType != "updated" && h.ChangeType != "deleted") {
    return Unexpected(ErrInvalidChangeType);
  }
  return InsertReturning(db,
                         "INSERT INTO schedule_history (schedule_id, app_guid, variant_key, user_guid, change_type, "
                         "change_time, schedule_type, schedule_params, start_time, end_time, time_zone, activate, "
                         "email) VALUES (:schedule_id, :app_guid, :variant_key, :user_guid, :change_type, "
                         ":change_time, :schedule_type, :schedule_params, :start_time, :end_time, :time_zone, "
                         ":activate, :email)",
                         h);
}

Status CreateSchedule(Store& db, ScheduleRecord& schedule, ScheduleHistoryRecord& history) {
  return InTransaction(db, [&](Store& tx) -> Status {
    Status inserted = tx.Insert("INSERT INTO schedule (app_id, variant_id, activate, email, type, schedule, "
                                "start_time, next_run, time_zone, end_time) VALUES (:app_id, :variant_id, :activate, "
                                ":email, :type, :schedule, :start_time, :next_run, :time_zone, :end_time)",
                                schedule);
    // The driver's own error is replaced by one common value, so callers can test for it without
    // knowing the database.
    if (!inserted && isUniqueConstraintError(inserted.error())) return Unexpected(ErrorUniqueConstraint);
    HY_TRY(inserted);
    // The id exists only after the insert, so whatever ScheduleId the caller had set is
    // overwritten here.
    history.ScheduleId = schedule.Id;
    HY_TRY(CreateScheduleHistory(tx, history));
    MarkFeatureUsed(tx, "scheduled");
    return Ok();
  });
}

Status DeleteScheduleById(Store& db, ScheduleRecordId id, ScheduleHistoryRecord& history) {
  return InTransaction(db, [&](Store& tx) -> Status {
    HY_TRY_ASSIGN(auto res, tx.Exec(tx.Rebind("DELETE FROM schedule WHERE id = ?"), id));
    // Returning the error from inside the transaction means that deleting an unknown id leaves no
    // history row. Unlike in CreateSchedule, history.ScheduleId stays as the caller set it.
    if (res.RowsAffected != 1) return Unexpected(errors::New("Failure deleting scheduler."));
    return CreateScheduleHistory(tx, history);
  });
}

Result<ScheduleRecord> GetSchedule(StatementRunner& db, ScheduleRecordId id) {
  ScheduleRecord rec;
  HY_TRY(NoRowsAs(db.Get(rec, db.Rebind("SELECT * FROM schedule WHERE id = ?"), id), 4));
  return rec;
}

Result<int64_t> GetScheduleCount(StatementRunner& db, int64_t appId, VariantId variantId) {
  int64_t n = 0;
  HY_TRY(db.Get(n, db.Rebind("SELECT count(*) FROM schedule WHERE app_id = ? and variant_id = ?"), appId, variantId));
  return n;
}

Result<std::vector<ScheduleHistoryRecord>> ListScheduleHistoryByVariantKey(StatementRunner& db, const VariantKey& key) {
  std::vector<ScheduleHistoryRecord> out;
  HY_TRY(db.Select(out,
                   db.Rebind("SELECT guid, schedule_id, app_guid, variant_key, user_guid, change_type, change_time, "
                             "schedule_type, schedule_params, start_time, end_time, time_zone, activate, email "
                             "FROM schedule_history WHERE variant_key = ? ORDER BY change_time DESC LIMIT ?"),
                   key, MaxScheduleHistoryResults));
  return out;
}

Result<std::vector<DetailedScheduleRecord>> ListSchedules(StatementRunner& db, TimePoint cutOff) {
  std::vector<DetailedScheduleRecord> out;
  // The joins are inner ones, so a schedule needs its item, variant and owner rows to be listed.
  // cutOff is bound twice, first against next_run and then against end_time; coalesce lets one
  // test cover a null and an empty title.
  HY_TRY(db.Select(
      out,
      db.Rebind("SELECT schedule.*, apps.guid AS app_guid, CASE WHEN coalesce(apps.title, '') = '' THEN apps.name "
                "ELSE apps.title END AS app_title, apps.app_mode AS app_type, apps.has_parameters AS "
                "app_has_parameters, apps.content_category AS app_content_category, variants.name AS variant_name, "
                "variants.is_default AS variant_is_default, users.guid AS owner_guid, users.username AS "
                "owner_username, users.first_name AS owner_first_name, users.last_name AS owner_last_name, "
                "users.email AS owner_email FROM schedule JOIN apps ON schedule.app_id = apps.id "
                "JOIN variants ON schedule.variant_id = variants.id JOIN users ON apps.principal_id = "
                "users.principal_id WHERE schedule.next_run <= ? AND (schedule.end_time IS NULL OR "
                "schedule.end_time > ?) AND NOT apps.locked ORDER BY schedule.next_run DESC NULLS LAST, schedule.app_id DESC"),
      cutOff, cutOff));
  return out;
}

Result<std::vector<ScheduleRecord>> ListSchedulesByAppIds(StatementRunner& db, const std::vector<int64_t>& appIds) {
  return listIn(db, "app_id", appIds);
}

Result<std::vector<ScheduleRecord>> ListSchedulesByVariantIds(StatementRunner& db, const std::vector<VariantId>& ids) {
  return listIn(db, "variant_id", ids);
}

Result<std::vector<ScheduleRecord>> ListVariantSchedules(StatementRunner& db, VariantId id) {
  return list(db, "SELECT * FROM schedule WHERE variant_id = ?", {SqlValue::Int(id.Int64())});
}

// Works on any StatementRunner, which lets UpdateScheduleNextRun run it on the claim's
// transaction.
Status SetNextScheduleRun(StatementRunner& db, ScheduleRecordId id, TimePoint nextRun) {
  HY_TRY(db.Exec(db.Rebind("UPDATE schedule SET next_run = ? WHERE id = ?"), nextRun, id));
  return Ok();
}

Status UpdateSchedule(Store& db, const ScheduleRecord& schedule, ScheduleHistoryRecord& history) {
  return InTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(tx.NamedExec("UPDATE schedule SET activate = :activate, email = :email, type = :type, schedule = "
                        ":schedule, start_time = :start_time, next_run = :next_run, time_zone = :time_zone, "
                        "end_time = :end_time WHERE id = :id",
                        schedule));
    return CreateScheduleHistory(tx, history);
  });
}

std::shared_ptr<zqlog::Logger> RunnableScheduleLogger(const std::shared_ptr<zqlog::Logger>& base, StatementRunner& db,
                                                      ScheduleRecordId scheduleId, int64_t appId,
                                                      VariantId variantId) {
  zqlog::Fields fields{{"schedule_id", scheduleId.Int64()}};
  GUID guid;
  // The two lookups are independent: if the item cannot be read, the variant's fields are still
  // added. Ids are added only together with what was read, so a failed lookup leaves out the id
  // too.
  if (Status s = db.Get(guid, db.Rebind("SELECT guid FROM apps WHERE id = ?"), appId); s) {
    fields["content_id"] = appId;
    fields["content_guid"] = guid.String();
  } else {
    base->Errorf("Error getting app record: %s", s.error());
  }
  std::string key;
  if (Status s = db.Get(key, db.Rebind("SELECT key FROM variants WHERE id = ?"), variantId); s) {
    fields["variant_id"] = variantId.Int64();
    fields["variant_key"] = key;
  } else {
    base->Errorf("Error getting variant record: %s", s.error());
  }
  return base->WithFields(fields);
}

// In New York, 09:00 on 2 July 2024 is stored as 13:00 UTC. Nothing in the record tells which form
// it is in, so converting twice shifts the times twice.
Status TransformScheduleClientData(ScheduleRecord& schedule) { return transform(schedule, true); }

Status TransformScheduleServerData(ScheduleRecord& schedule) { return transform(schedule, false); }

}  // namespace halyard::store
