/*
 * Checks the path from a SQL statement to a moved stamp: which tables a statement is taken to
 * write, at what moment a commit moves the counters, and how a running watch brings in commits
 * made through another store. The first two suites need no database; the others run against the
 * backends they are instantiated for. Tests that use a watch wait for Live before anything else,
 * since the watch reports no writes until then. Their limit of 150 ms is the 100 ms period plus
 * slack.
 */
#include "store/generations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "store/db.h"
#include "store/generation_watch.h"
#include "store/internal/written_tables.h"
#include "store/testing/backend.h"
#include "util/blocking.h"

namespace halyard::store {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Backend;
using testing::BackendTest;

// A name outside kCachedTables adds 0, so a misspelt one gives a smaller mask and not an error.
TableMask bits(std::initializer_list<std::string_view> tables) {
  TableMask m = 0;
  for (auto t : tables) m |= TableBit(t);
  return m;
}

TEST(WrittenTablesTest, NamesTheTargetsOfEveryWriteForm) {
  struct Case {
    std::string_view sql;
    TableMask want;
  };
  // Three rules show in the expected masks. Only the target of a write counts, so a table that is
  // merely read in a subquery or CTE adds no bit. Text inside string literals and comments is
  // ignored, and a doubled quote as in 'it''s' does not end the literal, which leaves only the
  // DELETE after the semicolon to count. A schema change gives kAllTables even when it names an
  // untracked table such as jobs.
  const Case cases[] = {
      {"SELECT * FROM apps WHERE id = ?", 0},
      {"select name from users for update", 0},
      {"PRAGMA data_version", 0},
      {"INSERT INTO apps (name) VALUES (?)", bits({"apps"})},
      {"insert or replace into \"Users\" (id) values (1)", bits({"users"})},
      {"REPLACE INTO cookies SELECT * FROM apps", bits({"cookies"})},
      {"UPDATE OR IGNORE public.api_keys SET name = ?", bits({"api_keys"})},
      {"UPDATE ONLY vanities SET path_prefix = ?", bits({"vanities"})},
      {"DELETE FROM permissions WHERE app_id IN (SELECT id FROM apps)", bits({"permissions"})},
      {"WITH gone AS (SELECT id FROM jobs) DELETE FROM api_keys WHERE id IN (SELECT id FROM gone)", bits({"api_keys"})},
      {"INSERT INTO groups_users (group_id, user_id) VALUES (?, ?) ON CONFLICT DO UPDATE SET user_id = 1",
       bits({"groups_users"})},
      {"INSERT INTO apps (name) VALUES (?), (?); DELETE FROM users", bits({"apps", "users"})},
      {"TRUNCATE TABLE cookies", bits({"cookies"})},
      {"INSERT INTO jobs (app_id) VALUES (?)", 0},
      {"UPDATE audit_logs SET note = 'UPDATE apps SET x' -- DELETE FROM users", 0},
      {"UPDATE audit_logs SET note = ? /* INSERT INTO apps */", 0},
      {"UPDATE audit_logs SET note = 'it''s INSERT INTO apps' WHERE id IN (SELECT 1); DELETE FROM users",
       bits({"users"})},
      {"CREATE INDEX x ON jobs (id)", kAllTables},
      {"ALTER TABLE jobs ADD COLUMN y INTEGER", kAllTables},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(internal::WrittenTables(c.sql), c.want);
  }
}

TEST(TableGenerationsTest, StampMovesOnlyForItsTables) {
  TableGenerations gens;
  auto apps = gens.Watch({"apps", "vanities"});
  uint64_t before = apps.Now();
  // Neither bit is in the stamp's mask, so the counters that rise here are not part of its sum.
  gens.Bump(bits({"users", "cookies"}));
  EXPECT_EQ(apps.Now(), before);
  gens.Bump(bits({"vanities"}));
  uint64_t afterVanity = apps.Now();
  EXPECT_NE(afterVanity, before);
  gens.BumpAll();
  EXPECT_NE(apps.Now(), afterVanity);
  // jobs is not in kCachedTables, so TableBit gives 0 and Watch throws.
  EXPECT_THROW((void)gens.Watch({"jobs"}), std::logic_error);
}

class GenerationsTest : public BackendTest {
 protected:
  // A new item of no one, written straight to the table.
  void insertApp(StatementRunner& s, const std::string& name) {
    // The ASSERT below leaves only this helper when it fails; the calling test records the failure
    // and goes on.
    auto r = s.Exec(s.Rebind("INSERT INTO apps (name, principal_id) VALUES (?, 0)"), name);
    ASSERT_TRUE(r) << r.error().Message();
  }
};

TEST_P(GenerationsTest, WritesBumpTheirTablesOnceCommitted) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  TableGenerations& gens = *store->SqlDB()->Generations();
  auto apps = gens.Watch({"apps"});
  auto users = gens.Watch({"users"});

  uint64_t at = apps.Now();
  uint64_t usersAt = users.Now();
  insertApp(*store, "autocommit");
  EXPECT_NE(apps.Now(), at) << "a statement outside a transaction";
  EXPECT_EQ(users.Now(), usersAt) << "another table";

  at = apps.Now();
  {
    auto tx = store->BeginTransaction();
    ASSERT_TRUE(tx);
    insertApp(**tx, "rolled back");
    // An error status makes CompleteTransaction roll back, so the insert never commits and must
    // not move the stamp.
    Status err = Unexpected(errors::New("stop"));
    (*tx)->CompleteTransaction(&err);
  }
  EXPECT_EQ(apps.Now(), at) << "a rolled back transaction";

  {
    auto tx = store->BeginTransaction();
    ASSERT_TRUE(tx);
    insertApp(**tx, "committed");
    // The insert has run but is not visible to others yet. If the counter moved now, a reader
    // could load the old rows, keep them under the new number and go on using them after the
    // commit.
    EXPECT_EQ(apps.Now(), at) << "before the commit";
    Status err = Ok();
    (*tx)->CompleteTransaction(&err);
    ASSERT_TRUE(err) << err.error().Message();
  }
  EXPECT_NE(apps.Now(), at) << "after the commit";

  at = apps.Now();
  {
    // Goes through Query, not Exec, because RETURNING yields rows. It matches the row committed
    // just above, and the rows are closed before the stamp is compared.
    auto rows = store->Query(store->Rebind("UPDATE apps SET name = ? WHERE name = ? RETURNING id"),
                             std::string("renamed"), std::string("committed"));
    ASSERT_TRUE(rows) << rows.error().Message();
    ASSERT_TRUE(rows->Next().value_or(false));
    rows->Close();
  }
  EXPECT_NE(apps.Now(), at) << "a write that returns rows, once they are read";
}

TEST_P(GenerationsTest, RefusesEveryEntryInsideNonBlockingStep) {
  // Counts the calls that get as far as the hook; returning nullopt injects no error, so they
  // proceed as usual.
  std::atomic<int> reached{0};
  auto db = testing::OpenFaultyDB(options_, Provider(), [&](std::string_view) -> std::optional<Error> {
    reached++;
    return std::nullopt;
  });
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Ping());
  // Ping may already have run the hook. Starting again from 0 lets the count below show that the
  // refused calls did not reach it.
  reached = 0;
  util::NonBlockingScope scope;
  // Entering the database from a non-blocking step either returns ErrWouldBlock or ends the
  // process, so each mode needs its own check.
  if (!NonBlockingEntryAborts()) {
    EXPECT_TRUE(errors::Is(db->Exec("SELECT 1", {}).error(), util::ErrWouldBlock));
    EXPECT_TRUE(errors::Is(db->Query("SELECT 1", {}).error(), util::ErrWouldBlock));
    EXPECT_TRUE(errors::Is(db->Begin().error(), util::ErrWouldBlock));
    EXPECT_TRUE(errors::Is(db->Pin().error(), util::ErrWouldBlock));
    EXPECT_EQ(reached.load(), 0);
  } else {
    // The handle's pool and the database client may run threads of their own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)db->Exec("SELECT 1", {}), "non-blocking step");
  }
  // Lifts the ban while the outer scope is still alive, so the same call that was refused above
  // has to succeed here.
  util::BlockingScope lifted;
  EXPECT_TRUE(db->Exec("SELECT 1", {}));
}

// Waits until pred holds, up to limit; the time it took.
template <class Pred>
Clock::duration waitFor(Pred pred, Clock::duration limit) {
  auto start = Clock::now();
  while (!pred() && Clock::now() - start < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // On a timeout this is at least limit, which is why callers check for success by comparing the
  // result with a bound.
  return Clock::now() - start;
}

TEST_P(GenerationsTest, AnotherWritersCommitArrivesWithinOnePeriod) {
  auto reader = OpenStore();
  // Stands in for another process: its commits have to reach the reader's counters through the
  // watch.
  auto writer = OpenStore();
  ASSERT_TRUE(reader && writer);
  std::shared_ptr<DB> db = reader->SqlDB();
  TableGenerations& gens = *db->Generations();
  EXPECT_FALSE(gens.Live());
  auto watch = WatchGenerations(*db, std::chrono::milliseconds(100));
  ASSERT_LT(waitFor([&] { return gens.Live(); }, std::chrono::seconds(5)), std::chrono::seconds(5));
  auto apps = gens.Watch({"apps"});
  // Three rounds, so that a commit lands at different points of the period.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // Sleeps 0, 37 and 74 ms in turn, which shifts the insert against the 100 ms period. The stamp
    // is read after the sleep, so only what follows can move it.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * round));
    uint64_t at = apps.Now();
    insertApp(*writer, "elsewhere " + std::to_string(round));
    auto took = waitFor([&] { return apps.Now() != at; }, std::chrono::seconds(2));
    // One period, and scheduling slack for a loaded machine.
    EXPECT_LT(took, std::chrono::milliseconds(150));
  }
  // The destructor joins the thread and then clears the live flag, so the next check needs no
  // waiting.
  watch.reset();
  EXPECT_FALSE(gens.Live());
}

TEST_P(GenerationsTest, WatchTakesNoPlaceInTheHandlesPool) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  std::shared_ptr<DB> db = store->SqlDB();
  // With a limit of one, a watch that took its connection from the pool would leave none for the
  // Exec below.
  db->SetMaxOpenConns(1);
  auto watch = WatchGenerations(*db, std::chrono::milliseconds(100));
  ASSERT_LT(waitFor([&] { return db->Generations()->Live(); }, std::chrono::seconds(5)), std::chrono::seconds(5));
  auto done = std::async(std::launch::async, [&] { return db->Exec("SELECT 1", {}).has_value(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the pool's one connection is held";
  EXPECT_TRUE(done.get());
}

// A type of its own lets these tests be instantiated for PostgreSQL alone while sharing the
// fixture.
class PostgresOnlyGenerationsTest : public GenerationsTest {};

TEST_P(PostgresOnlyGenerationsTest, CachesAreBypassedWhileTheListenerIsDown) {
  auto reader = OpenStore();
  auto admin = OpenStore();
  ASSERT_TRUE(reader && admin);
  std::shared_ptr<DB> db = reader->SqlDB();
  TableGenerations& gens = *db->Generations();
  auto watch = WatchGenerations(*db, std::chrono::milliseconds(100));
  ASSERT_LT(waitFor([&] { return gens.Live(); }, std::chrono::seconds(5)), std::chrono::seconds(5));
  auto apps = gens.Watch({"apps"});
  uint64_t at = apps.Now();

  int64_t ended = 0;
  // Finds the listener by its latest statement, which stays LISTEN because the watch runs nothing
  // after it on that connection. The text must match what the watch sends, channel name included.
  ASSERT_TRUE(admin->Get(ended,
                         "SELECT COUNT(pg_terminate_backend(pid)) FROM pg_stat_activity "
                         "WHERE query = 'LISTEN halyard_cache' AND datname = current_database() AND pid <> pg_backend_pid()"));
  ASSERT_EQ(ended, 1);
  // After a loss the watch pauses one period before it connects again, so the flag stays false
  // long enough for a check every millisecond to see it.
  EXPECT_LT(waitFor([&] { return !gens.Live(); }, std::chrono::seconds(2)), std::chrono::milliseconds(150));
  EXPECT_NE(apps.Now(), at) << "entries from before the loss are dropped";
  // It listens again by itself.
  EXPECT_LT(waitFor([&] { return gens.Live(); }, std::chrono::seconds(5)), std::chrono::seconds(5));
  // Going live again bumped every table, so the number is read afresh; with the old one the wait
  // below would end at once without proving anything.
  at = apps.Now();
  insertApp(*admin, "after the loss");
  EXPECT_LT(waitFor([&] { return apps.Now() != at; }, std::chrono::seconds(2)), std::chrono::milliseconds(150));
}

HALYARD_INSTANTIATE_BACKENDS(GenerationsTest);
INSTANTIATE_TEST_SUITE_P(Backends, PostgresOnlyGenerationsTest, ::testing::Values(Backend::Postgres),
                         testing::BackendName);

}  // namespace
}  // namespace halyard::store
