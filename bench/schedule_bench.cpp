// The cost of starting one scheduled run. On one SQLite file: claiming a
// due day schedule that missed 30 runs, computing its next run in
// America/New_York and storing it (GetRunnableSchedule, ComputeNextRun,
// UpdateScheduleNextRun), against a bare immediate transaction that
// selects, updates and commits the same row through the raw sqlite3 API.
// The claim must stay within 3 times the bare transaction; the ratio is
// printed and the exit status says whether it is within. Then the time of
// ComputeNextRun for the costliest valid properties of each kind, with the
// last run one period back (one Next), in microseconds.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "keysmith/crypt/crypter.h"
#include "store/app_record.h"
#include "schedule/schedutil/next_run.h"
#include "schedule/schedutil/time.h"
#include "store/schedules.h"
#include "store/store.h"
#include "store/variants.h"

namespace {

namespace store = halyard::store;
namespace su = halyard::schedule::schedutil;
using Clock = std::chrono::steady_clock;
using halyard::Status;
using store::TimePoint;

constexpr int kOpsPerRound = 200;
constexpr int kRounds = 15;
constexpr double kLimit = 3.0;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "schedule_bench: %s\n", what.c_str());
  std::exit(2);
}

template <class R>
void check(const R& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().Message());
}

struct Fixture {
  std::string dir;
  std::shared_ptr<store::Store> db;
  store::ScheduleRecordId id;
  TimePoint start;
};

Fixture open() {
  Fixture f;
  f.dir = (std::filesystem::temp_directory_path() / "halyard-schedule-bench-XXXXXX").string();
  if (::mkdtemp(f.dir.data()) == nullptr) die("mkdtemp");
  store::StoreOptions options;
  options.Database.Provider = "SQLite";
  options.SQLite.Dir = f.dir;
  options.SQLite.WriteAheadLogging = true;
  options.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  options.KeyId = [] {
    return halyard::keysmith::crypt::KeyIdentifier{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                          "0123456789abcdef"};
  };
  auto db = store::HalyardStore("sqlite3", options);
  if (!db) die(db.error().Message());
  f.db = *db;
  check(f.db->Exec("INSERT INTO principals DEFAULT VALUES"), "principal");
  store::AppRecord app;
  check(f.db->Get(app, "INSERT INTO apps (name, principal_id) VALUES ('bench', 1) RETURNING *"), "app");
  store::Variant v;
  v.AppId = app.Id;
  v.Name = "default";
  v.IsDefault = true;
  v.OwnerId = 1;
  v.CreatedTime = std::chrono::system_clock::now();
  check(store::CreateVariant(*f.db, v), "variant");
  auto ny = su::LoadZone("America/New_York");
  auto now = std::chrono::system_clock::now();
  su::Civil today = su::Time(now, *ny).Local();
  // 09:00 New York time, 31 days ago: 30 runs missed before the due one.
  f.start = su::FromCivil(today.year, today.month, today.day - 31, 9, 0, 0, 0, *ny).Instant();
  store::ScheduleRecord s;
  s.AppId = app.Id;
  s.VariantId = v.Id;
  s.Type = "day";
  s.Schedule = R"({"N":1})";
  s.Timezone = "America/New_York";
  s.StartTime = store::NewNullTime(f.start, true);
  s.NextRun = store::NewNullTime(f.start, true);
  store::ScheduleHistoryRecord h;
  h.ChangeType = "created";
  h.ChangeTime = now;
  h.AppGuid = app.Guid;
  h.VariantKey = v.Key;
  check(store::CreateSchedule(*f.db, s, h), "schedule");
  f.id = s.Id;
  return f;
}

// One scheduled start as the runner makes it.
void claimOnce(Fixture& f) {
  auto claim = store::GetRunnableSchedule(*f.db);
  if (!claim || !*claim) die("nothing due");
  const store::ScheduleRecord& rec = (*claim)->Record();
  auto next = su::ComputeNextRun(nullptr, rec.Type, rec.Schedule, rec.ScheduledRunTime.Time, rec.Timezone,
                                 rec.StartTime.Valid ? std::optional<TimePoint>(rec.StartTime.Time) : std::nullopt);
  if (!next) die(next.error().Message());
  auto stored = store::UpdateScheduleNextRun(std::move(**claim), *next);
  if (!stored) die(stored.error().Message());
}

struct Raw {
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      die("raw open");
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
    prepare("BEGIN IMMEDIATE", &begin);
    prepare("SELECT * FROM schedule WHERE id = ?", &select);
    prepare("UPDATE schedule SET next_run = ? WHERE id = ?", &update);
    prepare("COMMIT", &commit);
  }
  ~Raw() {
    for (sqlite3_stmt* s : {begin, select, update, commit}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  void prepare(const char* q, sqlite3_stmt** s) {
    if (sqlite3_prepare_v2(db, q, -1, s, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  }
  void step(sqlite3_stmt* s, int want) {
    if (sqlite3_step(s) != want) die(sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
  void once(int64_t id, const std::string& next) {
    step(begin, SQLITE_DONE);
    sqlite3_bind_int64(select, 1, id);
    step(select, SQLITE_ROW);
    sqlite3_bind_text(update, 1, next.data(), static_cast<int>(next.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, id);
    step(update, SQLITE_DONE);
    step(commit, SQLITE_DONE);
  }
  sqlite3* db = nullptr;
  sqlite3_stmt *begin = nullptr, *select = nullptr, *update = nullptr, *commit = nullptr;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct KindCase {
  const char* kind;
  const char* props;
};

}  // namespace

int main() {
  Fixture f = open();
  Raw raw(f.dir + "/halyard.db");
  std::string futureText = store::FormatSqliteTime(std::chrono::system_clock::now() + std::chrono::hours(24));

  // The schedule is due again, 30 runs behind, before each claim; the
  // reset runs outside the timed span.
  auto reset = [&] {
    check(f.db->Exec(f.db->Rebind("UPDATE schedule SET next_run = ? WHERE id = ?"), f.start, f.id), "reset");
  };
  std::vector<double> ratios, claimUs, rawUs;
  for (int round = 0; round < kRounds; round++) {
    Clock::duration claimTime{}, rawTime{};
    for (int i = 0; i < kOpsPerRound; i++) {
      reset();
      auto t0 = Clock::now();
      claimOnce(f);
      auto t1 = Clock::now();
      raw.once(f.id.Int64(), futureText);
      auto t2 = Clock::now();
      claimTime += t1 - t0;
      rawTime += t2 - t1;
    }
    ratios.push_back(seconds(claimTime) / seconds(rawTime));
    claimUs.push_back(seconds(claimTime) * 1e6 / kOpsPerRound);
    rawUs.push_back(seconds(rawTime) * 1e6 / kOpsPerRound);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double ratio = median(ratios);
  std::printf("claim + ComputeNextRun (30 missed day runs, America/New_York) + store: %.1f us\n", median(claimUs));
  std::printf("bare immediate transaction (select, update, commit), raw sqlite3:      %.1f us\n", median(rawUs));
  std::printf("ratio (median of %d rounds of %d): %.2f (limit %.1f)\n", kRounds, kOpsPerRound, ratio, kLimit);

  // ComputeNextRun per kind: the costliest valid properties, last run one
  // period before the present.
  const std::vector<KindCase> kinds = {
      {"minute", R"({"N":52594919})"},
      {"hour", R"({"N":876581})"},
      {"day", R"({"N":36524})"},
      {"weekday", "{}"},
      {"week", R"({"N":5217})"},
      {"dayofweek", R"({"Days":[3]})"},
      {"semimonth", R"({"First":true})"},
      {"dayofmonth", R"({"Day":31,"N":1199})"},
      {"dayweekofmonth", R"({"Week":5,"Day":5,"N":1199})"},
      {"year", R"({"N":99})"},
  };
  auto ny = su::LoadZone("America/New_York");
  // A Friday 09:00 that is a run of every kind above: 2025-01-31 is the
  // 5th Friday of January, a day-31 and a month's last day.
  TimePoint last = su::FromCivil(2025, 1, 31, 9, 0, 0, 0, *ny).Instant();
  std::printf("ComputeNextRun, costliest valid properties (last run 2025-01-31 09:00 New York):\n");
  for (const auto& k : kinds) {
    auto first = su::ComputeNextRunAt(nullptr, k.kind, k.props, last, "America/New_York", last, last);
    if (!first) die(std::string(k.kind) + ": " + first.error().Message());
    // Now just after the run that follows: one step (two for the search).
    TimePoint now = *first;
    constexpr int kCalls = 2000;
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; i++) {
      auto r = su::ComputeNextRunAt(nullptr, k.kind, k.props, last, "America/New_York", last, now);
      if (!r) die(r.error().Message());
    }
    double us = seconds(Clock::now() - t0) * 1e6 / kCalls;
    std::printf("  %-15s %-28s %8.2f us\n", k.kind, k.props, us);
  }
  {
    TimePoint missed = su::FromCivil(2025, 1, 1, 9, 0, 0, 0, *ny).Instant();
    TimePoint now = su::FromCivil(2025, 1, 31, 12, 0, 0, 0, *ny).Instant();
    constexpr int kCalls = 2000;
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; i++) {
      auto r = su::ComputeNextRunAt(nullptr, "day", R"({"N":1})", missed, "America/New_York", missed, now);
      if (!r) die(r.error().Message());
    }
    std::printf("  day N=1, 30 runs missed:                    %8.2f us\n",
                seconds(Clock::now() - t0) * 1e6 / kCalls);
  }
  std::filesystem::remove_all(f.dir);
  return ratio <= kLimit ? 0 : 1;
}
