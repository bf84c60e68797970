/*
 * Runs the backup workers on real SQLite files in a temporary directory and judges them by the
 * files they leave and the log lines they write. BackupTest opens a store and fills one worker
 * from the same options, so both use one database file. The tests drive the code at three levels:
 * single copies through backup, whole cycles through Worker with a fake clock and prepared ticks,
 * and the threads behind StartSQLiteBackups. Copies are opened with plain sqlite3 calls,
 * independent of the store.
 */
#include "store/backup.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/store.h"
#include "store/testing/backend.h"
#include "zqlog/test_support.h"

namespace halyard::store {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Ten digits, so the 11-digit suffix starts with a zero; the name tests below search for ".db.0"
// because of that.
constexpr int64_t kStart = 1767605412;  // 2026-01-05T09:30:12Z
constexpr int64_t kDay = 86400;

TimePoint At(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

// Directory order is unspecified, so the names are sorted. With fixed-width seconds, byte order is
// also age order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

TEST(BackupNamesTest, NamesCarryTheStartSecondAndPruningKeepsTheLast) {
  sqliteBackupWorker w;
  w.dbPath = "/data/halyard.db";
  // The 999 ms are cut off, not rounded up: 1767605412.999 still gives 01767605412.
  EXPECT_EQ(w.backupFileName(At(kStart) + std::chrono::milliseconds(999)), "/data/halyard.db.01767605412");

  // Unsorted on purpose. Sorted by bytes it reads 100, 200, 300, old, since digits come before
  // letters; limit 1 therefore keeps "old" and removes the three numbered files.
  std::vector<std::string> listing{"/d/h.db.00000000300", "/d/h.db.old", "/d/h.db.00000000100", "/d/h.db.00000000200"};
  struct Case {
    int limit;
    std::vector<std::string> removed;
  } cases[] = {
      {0, {}},
      {-1, {}},
      {1, {"/d/h.db.00000000100", "/d/h.db.00000000200", "/d/h.db.00000000300"}},
      {3, {"/d/h.db.00000000100"}},
      {4, {}},
      {5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    w.numBackups = c.limit;
    EXPECT_EQ(w.determineBackupsToRemove(listing), c.removed);
  }
}

class BackupTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // store.
    ASSERT_NE(store_, nullptr);
    worker_.settings = options_.SQLite;
    worker_.dbPath = options_.SQLite.DbPath();
    worker_.numBackups = 3;
    worker_.debugLgr = zqlog::NewDebugLogger(kSqliteBackupsRegion);
  }
  std::string Name(int64_t s) { return worker_.backupFileName(At(s)); }
  std::shared_ptr<Store> store_;
  sqliteBackupWorker worker_;
};

// The copy's own view of a consistency rule the writers keep.
int64_t QueryInt(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // Without the create flag a missing copy fails to open instead of appearing as a new, empty
  // database.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Stays -1 when no row comes back, which matches none of the expected values.
  int64_t v = -1;
  if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
  // SQLite answers with the single row "ok" or with rows of problems, so the first row is enough.
  // The text is copied into out before finalize, which invalidates the column pointer.
  std::string out = sqlite3_step(st) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "";
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST_P(BackupTest, CopyOfALiveDatabaseIsConsistentAndPrivate) {
  ASSERT_TRUE(store_->ExecScript("CREATE TABLE accounts (id INTEGER PRIMARY KEY, balance INTEGER NOT NULL);"));
  for (int i = 0; i < 10; i++) ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO accounts VALUES (?, 100)"), i));
  // Writers move money between accounts in transactions: every consistent
  // state holds 1000 in total.
  std::atomic<bool> stop{false};
  std::atomic<int> transfers{0}, failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; t++) {
    // t is captured by value because the loop variable changes while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        auto tx = store_->BeginTransaction();
        if (!tx) {
          failures++;
          continue;
        }
        Status err = Ok();
        // The two ids are 3 apart modulo 10 and so never equal: i = 0, t = 2 moves 7 from account
        // 2 to account 5. A copy holding just the first update would sum to 993.
        auto a = (*tx)->Exec((*tx)->Rebind("UPDATE accounts SET balance = balance - 7 WHERE id = ?"), (i + t) % 10);
        auto b = (*tx)->Exec((*tx)->Rebind("UPDATE accounts SET balance = balance + 7 WHERE id = ?"), (i + t + 3) % 10);
        if (!a) err = Unexpected(a.error());
        if (err && !b) err = Unexpected(b.error());
        (*tx)->CompleteTransaction(&err);
        // A Status is true on success, so a true err counts as a transfer.
        err ? transfers++ : failures++;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  while (transfers < 50) std::this_thread::yield();
  // With no umask to strip bits, mode 0600 on the copies can come only from the backup code. The
  // umask belongs to the whole process, so it is restored right after the copies.
  mode_t old = ::umask(0);
  std::vector<Status> results;
  // Each copy gets its own second and so its own file name. The results are checked only after the
  // join: a failing ASSERT returns at once, and destroying a joinable std::thread ends the
  // process.
  for (int i = 0; i < 3; i++) results.push_back(worker_.backup(At(kStart + i)));
  ::umask(old);
  // Another 50 transfers after the copies show that the writers were still getting through and had
  // not stalled.
  int during = transfers;
  while (transfers < during + 50) std::this_thread::yield();
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);

  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[static_cast<size_t>(i)]) << results[static_cast<size_t>(i)].error().Message();
    std::string path = Name(kStart + i);
    EXPECT_EQ(IntegrityCheck(path), "ok");
    EXPECT_EQ(QueryInt(path, "SELECT SUM(balance) FROM accounts"), 1000);
    EXPECT_EQ(QueryInt(path, "SELECT current_schema_version FROM store_metadata"), 8);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Worker runs one cycle at once and one per tick, so three ticks make four backups a day apart
// with a limit of 3. "halyard.db.old" matches the pruning pattern and sorts after the digits, so
// it takes one of the three places and only two numbered files remain.
TEST_P(BackupTest, EachCycleKeepsTheNewestAndForeignFilesTakeNoPart) {
  struct Case {
    bool withOld;
    std::vector<std::string> left;
  } cases[] = {
      {false, {"halyard.db.01767691812", "halyard.db.01767778212", "halyard.db.01767864612"}},
      {true, {"halyard.db.01767778212", "halyard.db.01767864612", "halyard.db.old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.withOld);
    // Clears what the previous case left, which would otherwise count towards the limit. The
    // trailing dot in the prefix spares the live database file itself.
    for (const auto& name : Names(TempDir())) {
      if (name.starts_with("halyard.db.") || name.starts_with("halyard-instrumentation.db.")) fs::remove(TempDir() + "/" + name);
    }
    if (c.withOld) std::ofstream(TempDir() + "/halyard.db.old") << "kept by hand";
    std::ofstream(TempDir() + "/halyard-instrumentation.db.01767605412") << "not ours";
    int64_t next = kStart;
    // Moves on a day per call, so the expected names hold only if a cycle reads the clock once. It
    // refers to the loop's own next and is valid for this pass only.
    worker_.clock = [&next] {
      TimePoint t = At(next);
      next += kDay;
      return t;
    };
    // Room for all three ticks, as they are sent before anything receives. Closing the channel is
    // what lets Worker return; the tick values do not show up in the file names.
    auto ticks = util::MakeChannel<TimePoint>(3);
    for (int i = 0; i < 3; i++) ticks->Send(At(0));
    ticks->Close();
    zqlog::Enable(kSqliteBackupsRegion);
    zqlog::testing::DefaultLoggerCapture log;
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelDebug);
    worker_.Worker(ticks);
    zqlog::DefaultLogger()->SetLevel(zqlog::LogLevelInfo);
    zqlog::Disable(kSqliteBackupsRegion);
    std::vector<std::string> left;
    for (const auto& name : Names(TempDir())) {
      if (name.starts_with("halyard.db.")) left.push_back(name);
    }
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(fs::exists(TempDir() + "/halyard-instrumentation.db.01767605412"));
    EXPECT_EQ(Count(log.Text(), "Starting sqlite backup to " + TempDir() + "/halyard.db.0"), 4u);
    EXPECT_EQ(Count(log.Text(), "Completed sqlite backup to "), 4u);
    EXPECT_THAT(log.Text(), HasSubstr("Removed old backup " + TempDir() + "/halyard.db.01767605412"));
  }
}

TEST_P(BackupTest, UnwritableDestinationFailsTheCycleAndPrunesNothing) {
  // Four files against a limit of 3: pruning would remove at least one, so finding all four shows
  // that it did not run.
  for (int i = 1; i <= 4; i++) std::ofstream(Name(kStart - i * kDay)) << "older";
  // A directory in the destination's place: no attempt can write it, and it
  // cannot be removed like a partial copy.
  fs::create_directories(Name(kStart));
  // A directory that is not empty cannot be removed by a plain remove; an empty one could be.
  std::ofstream(Name(kStart) + "/keep") << "x";
  worker_.clock = [] { return At(kStart); };
  zqlog::testing::DefaultLoggerCapture log;
  worker_.Worker(nullptr);
  std::string text = log.Text();
  // One line for the cycle, even though backup may make up to three attempts.
  EXPECT_EQ(Count(text, "Failed to backup to " + Name(kStart) + ": "), 1u) << text;
  EXPECT_EQ(Count(text, "Error removing failed backup: remove " + Name(kStart)), 1u) << text;
  EXPECT_EQ(Count(text, "Error executing scheduled sqlite backup: open " + Name(kStart)), 1u) << text;
  EXPECT_THAT(text, Not(HasSubstr("Completed sqlite backup")));
  for (int i = 1; i <= 4; i++) EXPECT_TRUE(fs::exists(Name(kStart - i * kDay)));
}

TEST_P(BackupTest, StartUpBacksUpEachDatabaseFileOnce) {
  // Creates the second database file, so the case without instrumentation shows that the option,
  // not a missing file, prevents its backup.
  ASSERT_TRUE(CreateInstrumentationStore(Provider(), options_));
  // A zero frequency means a backup at start-up only, so each count is exactly 0 or 1.
  SQLiteBackupSettings once{true, Duration(), 3};
  struct Case {
    const char* name;
    std::string provider;
    bool instrumentation;
    SQLiteBackupSettings settings;
    bool started;
    size_t core, usage;
  } cases[] = {
      {"postgres", "Postgres", true, once, false, 0, 0},
      {"backups off", "SQLite", true, {false, Duration(), 3}, false, 0, 0},
      {"instrumentation off", "SQLite", false, once, true, 1, 0},
      {"both", "SQLite", true, once, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreOptions o = options_;
    o.Database.Provider = c.provider;
    o.Metrics.Instrumentation = c.instrumentation;
    auto workers = StartSQLiteBackups(Context::Background(), o, c.settings);
    EXPECT_EQ(workers != nullptr, c.started);
    // The first backups run on their own threads; listing the directory before they finish would
    // miss files.
    if (workers) workers->Wait();
    size_t core = 0, usage = 0;
    for (const auto& name : Names(TempDir())) {
      core += name.starts_with("halyard.db.0");
      usage += name.starts_with("halyard-instrumentation.db.0");
    }
    EXPECT_EQ(core, c.core);
    EXPECT_EQ(usage, c.usage);
    for (const auto& name : Names(TempDir())) {
      if (name.find(".db.0") != std::string::npos) fs::remove(TempDir() + "/" + name);
    }
  }
}

TEST_P(BackupTest, TickingWorkersStopWithTheirContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The next tick is a day away, so Wait returns promptly only if cancelling ends the later loop.
  // The first backup must still be made.
  auto workers = StartSQLiteBackups(ctx, options_, SQLiteBackupSettings{true, std::chrono::hours(24), 3});
  ASSERT_NE(workers, nullptr);
  cancel();
  workers->Wait();
  // The name holds the second the backup started, and the clock may have passed into the next one
  // since, so the previous second is accepted too.
  EXPECT_TRUE(fs::exists(worker_.backupFileName(std::chrono::system_clock::now())) ||
              fs::exists(worker_.backupFileName(std::chrono::system_clock::now() - std::chrono::seconds(1))));
}

HALYARD_INSTANTIATE_SQLITE_ONLY(BackupTest);

}  // namespace
}  // namespace halyard::store
