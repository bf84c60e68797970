// Schedule records (rows of schedule) with their history (schedule_history),
// the claim through which exactly one server starts each due run, and the
// conversions between stored UTC instants and the clients' wall-clock form.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "store/schedule_record.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::store {

// "invalid change_type: must be 'created', 'updated', or 'deleted'".
extern const Error ErrInvalidChangeType;
inline constexpr int64_t MaxScheduleHistoryResults = 100;

// The earliest due schedule, held by its transaction until
// UpdateScheduleNextRun stores the following run. Move-only; dropped
// unfinished it rolls the transaction back, so the schedule stays due and
// the database's write lock (SQLite) is released.
class RunnableSchedule {
 public:
  RunnableSchedule(std::shared_ptr<Store> tx, ScheduleRecord record);
  RunnableSchedule(RunnableSchedule&& other) noexcept;
  RunnableSchedule& operator=(RunnableSchedule&& other) noexcept;
  RunnableSchedule(const RunnableSchedule&) = delete;
  RunnableSchedule& operator=(const RunnableSchedule&) = delete;
  ~RunnableSchedule();

  // The store bound to the claim's transaction, for reads while it is held.
  Store& Tx() { return *tx_; }
  // The claimed row; ScheduledRunTime is the next_run that was due.
  const ScheduleRecord& Record() const { return record_; }
  // Ends the claim without storing anything (a rollback with err).
  void Abandon(Status err);

 private:
  friend Result<ScheduleRecord> UpdateScheduleNextRun(RunnableSchedule&& claim, TimePoint nextRun);
  std::shared_ptr<Store> tx_;
  ScheduleRecord record_;
};

// Takes the earliest due schedule (next_run passed, end_time not, by the
// database's clock) in a new transaction of db. Nothing due: none, and the
// transaction is over. On PostgreSQL rows another server holds are skipped,
// so concurrent claims take the next due schedules instead of waiting.
[[nodiscard]] Result<std::optional<RunnableSchedule>> GetRunnableSchedule(Store& db);
// The same, passing over the schedules in passOver (those whose pass failed
// earlier in a tick), so that one failing schedule does not hide the ones
// due after it.
[[nodiscard]] Result<std::optional<RunnableSchedule>> GetRunnableSchedule(Store& db,
                                                                          std::span<const int64_t> passOver);
// Stores the following run on the claim's transaction and ends it: commit
// and the record with its new NextRun on success, rollback on failure.
[[nodiscard]] Result<ScheduleRecord> UpdateScheduleNextRun(RunnableSchedule&& claim, TimePoint nextRun);

[[nodiscard]] Result<int64_t> CountAllSchedules(StatementRunner& db);
[[nodiscard]] Result<int64_t> CountScheduleHistoryByVariantKey(StatementRunner& db, const VariantKey& key);
// Schedules by the outcome of their content item's latest queued,
// non-skipped job: "queued" (none), "running", "success", "failure".
[[nodiscard]] Result<std::vector<ScheduleStatusCount>> CountSchedulesByStatus(StatementRunner& db);
[[nodiscard]] Result<std::vector<ScheduleTypeCount>> CountSchedulesByType(StatementRunner& db);
// Inserts the schedule (setting Id) and its history row, and marks the
// feature "scheduled", in one transaction. A variant that has a schedule
// already is ErrorUniqueConstraint, also when another insert won a race.
[[nodiscard]] Status CreateSchedule(Store& db, ScheduleRecord& schedule, ScheduleHistoryRecord& history);
// ErrInvalidChangeType unless ChangeType is exactly "created", "updated" or
// "deleted"; sets Guid.
[[nodiscard]] Status CreateScheduleHistory(StatementRunner& db, ScheduleHistoryRecord& history);
// Deletes the schedule and records the history row in one transaction;
// "Failure deleting scheduler." unless exactly one row went.
[[nodiscard]] Status DeleteScheduleById(Store& db, ScheduleRecordId id, ScheduleHistoryRecord& history);
// API error 4 when missing.
[[nodiscard]] Result<ScheduleRecord> GetSchedule(StatementRunner& db, ScheduleRecordId id);
[[nodiscard]] Result<int64_t> GetScheduleCount(StatementRunner& db, int64_t appId, VariantId variantId);
// Newest first, at most MaxScheduleHistoryResults.
[[nodiscard]] Result<std::vector<ScheduleHistoryRecord>> ListScheduleHistoryByVariantKey(StatementRunner& db,
                                                                                       const VariantKey& key);
// Schedules due at cutOff (and not ended) of unlocked content items, with
// content and owner details, latest next run first.
[[nodiscard]] Result<std::vector<DetailedScheduleRecord>> ListSchedules(StatementRunner& db, TimePoint cutOff);
// Empty lists give empty results without a statement.
[[nodiscard]] Result<std::vector<ScheduleRecord>> ListSchedulesByAppIds(StatementRunner& db,
                                                                       const std::vector<int64_t>& appIds);
[[nodiscard]] Result<std::vector<ScheduleRecord>> ListSchedulesByVariantIds(StatementRunner& db,
                                                                           const std::vector<VariantId>& ids);
[[nodiscard]] Result<std::vector<ScheduleRecord>> ListVariantSchedules(StatementRunner& db, VariantId id);
[[nodiscard]] Status SetNextScheduleRun(StatementRunner& db, ScheduleRecordId id, TimePoint nextRun);
// Rewrites the settings (not the content item or variant) and records the
// history row in one transaction.
[[nodiscard]] Status UpdateSchedule(Store& db, const ScheduleRecord& schedule, ScheduleHistoryRecord& history);

// base with the fields of a scheduled run: schedule_id, and content_id,
// content_guid, variant_id, variant_key as far as they can be read through
// db (a failure is logged and leaves its fields out).
std::shared_ptr<zqlog::Logger> RunnableScheduleLogger(const std::shared_ptr<zqlog::Logger>& base,
                                                      StatementRunner& db, ScheduleRecordId scheduleId,
                                                      int64_t appId, VariantId variantId);

// Client form (wall-clock readings labelled UTC) to stored form (UTC
// instants of those readings in the schedule's zone), and back. A reading
// that a daylight-saving gap skips takes the offset before the gap, a
// repeated one the first. Fractions of a second are dropped; an unknown
// zone fails with its lookup's error and changes nothing; "" is UTC.
[[nodiscard]] Status TransformScheduleClientData(ScheduleRecord& schedule);
[[nodiscard]] Status TransformScheduleServerData(ScheduleRecord& schedule);

}  // namespace halyard::store
