/*
 * Tests the settings operations, the key signature check, the data directory probe and the schema
 * watch against real databases and directories. The TEST_P suites run once per instantiated
 * backend and open their stores through the shared BackendTest fixture, while the PostgreSQL watch
 * tests build their own options and database. Many checks compare complete error or log texts, so
 * rewording a message in the store or the watcher means changing it here too. Log captures are
 * reset between steps wherever a later step must be shown to log nothing.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "store/errors.h"
#include "store/json_columns.h"
#include "store/testing/backend.h"
#include "store/schema.h"
#include "store/watch.h"
#include "zqlog/test_support.h"

namespace halyard::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every key shares one fingerprint and differs only in its signature, because the signature is
// what the check compares. The fingerprint matters only for the log line, which shows its first
// eight characters, fedcba98.
keysmith::crypt::KeyIdentifier Key(const std::string& sig) {
  return {"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210", sig};
}

class SettingsTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }
  // Counts rows directly, since ReadSettingsString answers the same for no row and for two.
  // Starting at -1 keeps a failed query from passing as a count of 0.
  int64_t Rows(const std::string& name) {
    int64_t n = -1;
    EXPECT_TRUE(store_->Get(n, store_->Rebind("SELECT COUNT(*) FROM server_settings WHERE name = ?"), name));
    return n;
  }
  std::shared_ptr<Store> store_;
};

TEST_P(SettingsTest, ANameIsSetOnlyWithExactlyOneRow) {
  auto unset = store_->ReadSettingsString("colour");
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset);
  // An empty value is still a value: one row holding "" reads as set, unlike the missing row
  // above.
  ASSERT_TRUE(store_->WriteSettingsString("colour", ""));
  EXPECT_EQ(testing::ValueOf(store_->ReadSettingsString("colour")), std::optional<std::string>(""));
  // A plain write adds a second row, so the name now reads as unset although both rows are stored.
  ASSERT_TRUE(store_->WriteSettingsString("colour", "red"));
  EXPECT_EQ(testing::ValueOf(store_->ReadSettingsString("colour")), std::optional<std::string>());
  // Replacing removes both rows before writing, which makes the name readable again.
  ASSERT_TRUE(store_->ClearAndWriteSettingsString("colour", "blue"));
  EXPECT_EQ(Rows("colour"), 1);
  EXPECT_EQ(testing::ValueOf(store_->ReadSettingsString("colour")), std::optional<std::string>("blue"));
  ASSERT_TRUE(store_->DeleteSettings("colour"));
  // Deleting a name that has no rows succeeds as well.
  ASSERT_TRUE(store_->DeleteSettings("colour"));
  EXPECT_EQ(Rows("colour"), 0);
}

TEST_P(SettingsTest, ReadOrWriteKeepsTheFirstValue) {
  EXPECT_EQ(testing::ValueOf(store_->ReadOrWriteSettingsString("mode", "a")), "a");
  // The second default is ignored because the first call stored "a"; the row count shows that
  // nothing was added.
  EXPECT_EQ(testing::ValueOf(store_->ReadOrWriteSettingsString("mode", "b")), "a");
  EXPECT_EQ(Rows("mode"), 1);
}

TEST_P(SettingsTest, JSONSettingsRoundTripAndUnsetLeavesTheDestination) {
  JSONMapStringToInterface dest;
  // Filled beforehand so that a read which cleared or replaced the destination would show.
  dest.Map = ValueMap{{"untouched", Value(true)}};
  auto found = store_->ReadSettings("prefs", dest);
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_TRUE(dest.Map->contains("untouched"));

  JSONMapStringToInterface prefs;
  prefs.Map = ValueMap{{"size", Value(3.0)}, {"name", Value("<x>")}};
  ASSERT_TRUE(store_->WriteSettings("prefs", prefs));
  // Pins the stored text: keys in sorted order, 3.0 written as 3, and the angle brackets escaped.
  // Rows written earlier hold this form.
  EXPECT_EQ(testing::ValueOf(store_->ReadSettingsString("prefs")), std::optional<std::string>("{\"name\":\"\\u003cx\\u003e\",\"size\":3}"));
  JSONMapStringToInterface back;
  ASSERT_TRUE(testing::ValueOf(store_->ReadSettings("prefs", back)));
  EXPECT_EQ(testing::ValueOf(back.MarshalJSON()), testing::ValueOf(prefs.MarshalJSON()));
}

// Both operations open their own transaction, so on a transaction's store they fail at the begin,
// before touching a row. One returns the executor's message as it is, the other puts its own
// prefix in front.
TEST_P(SettingsTest, ReplacingOperationsRefuseToNest) {
  auto tx = store_->BeginTransaction();
  ASSERT_TRUE(tx);
  Status s = (*tx)->ClearAndWriteSettingsString("x", "y");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "nested transactions are not supported.");
  auto r = (*tx)->ReadOrWriteSettingsString("x", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error beginning transaction: nested transactions are not supported.");
  // Ends the transaction with a success status, so it is not left open when the fixture goes away.
  Status done = Ok();
  (*tx)->CompleteTransaction(&done);
}

HALYARD_INSTANTIATE_BACKENDS(SettingsTest);

class KeySignatureTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }
  // Reopens the fixture's database with another key. Stores opened earlier keep the key they were
  // opened with, which lets one test hold two hosts with different keys. The lambda captures sig
  // by value because it outlives this call.
  std::shared_ptr<Store> StoreWithKey(const std::string& sig) {
    options_.KeyId = [sig] { return Key(sig); };
    return OpenStore();
  }
  std::shared_ptr<Store> store_;
};

TEST_P(KeySignatureTest, FirstStartSignsAndTheSameKeyPasses) {
  auto s = StoreWithKey("aaaaaaaaaaaaaaaa");
  zqlog::testing::DefaultLoggerCapture log;
  ASSERT_TRUE(s->VerifyKeySourceSignature(false));
  EXPECT_THAT(log.Text(), HasSubstr("Database does not have a secret key signature; signing DB with current secret "
                                    "key (fingerprint: fedcba98...)"));
  EXPECT_EQ(testing::ValueOf(s->ReadSettingsString("keysource")), std::optional<std::string>("aaaaaaaaaaaaaaaa"));
  // Drops the first check's output, so the absence tested below concerns the second check alone.
  log.Reset();
  ASSERT_TRUE(s->VerifyKeySourceSignature(false));
  EXPECT_THAT(log.Text(), Not(HasSubstr("signing DB")));
}

// Asks the same mismatched store four times while the apps table and the data directory change
// around it. A mismatch writes nothing, so the stored signature stays the first key's and every
// call fails; only the message differs.
TEST_P(KeySignatureTest, MismatchTellsAnUnmountedDataDirFromAReplacedKey) {
  ASSERT_TRUE(StoreWithKey("aaaaaaaaaaaaaaaa")->VerifyKeySourceSignature(false));
  auto other = StoreWithKey("bbbbbbbbbbbbbbbb");
  const std::string plain =
      "Secret key mismatch between database and configuration. The database was previously used with a different "
      "secret key. Replace previous key or run `hlxadmin reset-secret-key` (WARNING: this will invalidate all "
      "encrypted environment variables).";

  // When the content count fails: a warning and the plain message.
  ASSERT_TRUE(other->Exec("ALTER TABLE apps RENAME TO apps_away"));
  zqlog::testing::DefaultLoggerCapture log;
  Status noTable = other->VerifyKeySourceSignature(false);
  ASSERT_FALSE(noTable);
  EXPECT_EQ(noTable.error().Message(), plain);
  EXPECT_THAT(log.Text(), HasSubstr("Unable to count applications while diagnosing secret key mismatch: "));

  // With the table back but without rows the count is 0. Empty directories are then no sign of a
  // missing mount, and the general message stays.
  ASSERT_TRUE(other->Exec("ALTER TABLE apps_away RENAME TO apps"));
  Status none = other->VerifyKeySourceSignature(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), plain);

  // Three rows supply the 3 in the expected message. The directory created next is empty, which
  // must count the same as a missing one.
  ASSERT_TRUE(other->Exec("INSERT INTO apps (name, principal_id) VALUES ('a', 1), ('b', 1), ('c', 1)"));
  std::filesystem::create_directories(options_.DataDir + "/apps");  // empty
  Status mount = other->VerifyKeySourceSignature(false);
  ASSERT_FALSE(mount);
  EXPECT_EQ(mount.error().Message(),
            Sprintf("Secret key mismatch between database and configuration. The DataDir content directories "
                    "(%s/apps, %s/bundles) appear empty, but the database contains 3 application(s). This may "
                    "indicate the DataDir filesystem is not properly mounted. Verify your mount before taking other "
                    "action. If the mount is correct, replace the previous key or run `hlxadmin reset-secret-key` "
                    "(WARNING: this will invalidate all encrypted environment variables).",
                    options_.DataDir, options_.DataDir));

  // A single entry, even an empty file, shows that the directory has content. The mount hint
  // disappears although the three rows are still there.
  std::ofstream(options_.DataDir + "/apps/1") << "";
  Status mounted = other->VerifyKeySourceSignature(false);
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error().Message(), plain);
}

TEST_P(KeySignatureTest, ResetWipesAndSignsAgainLeavingOneRow) {
  ASSERT_TRUE(StoreWithKey("aaaaaaaaaaaaaaaa")->VerifyKeySourceSignature(false));
  auto other = StoreWithKey("bbbbbbbbbbbbbbbb");
  zqlog::testing::DefaultLoggerCapture log;
  // The reset succeeds with a key that does not match, since the old signature is wiped before
  // anything is compared.
  ASSERT_TRUE(other->VerifyKeySourceSignature(true));
  EXPECT_THAT(log.Text(), HasSubstr("Secret key reset requested; wiping key signature from database."));
  EXPECT_THAT(log.Text(), HasSubstr("Database does not have a secret key signature"));
  int64_t rows = 0;
  ASSERT_TRUE(other->Get(rows, "SELECT COUNT(*) FROM server_settings WHERE name = 'keysource'"));
  // The wipe leaves an empty row and the signing replaces it; signing without that delete would
  // not end with one row.
  EXPECT_EQ(rows, 1);
  // Signed with the new key: the next start passes, the old key fails.
  ASSERT_TRUE(other->VerifyKeySourceSignature(false));
  EXPECT_FALSE(StoreWithKey("aaaaaaaaaaaaaaaa")->VerifyKeySourceSignature(false));
}

TEST_P(KeySignatureTest, HostsStartingTogetherSignOnce) {
  auto a = StoreWithKey("aaaaaaaaaaaaaaaa");
  auto b = StoreWithKey("bbbbbbbbbbbbbbbb");
  // Each thread writes only its own status, and both are read after the joins, so they need no
  // lock.
  Status ra = Ok(), rb = Ok();
  std::thread ta([&] { ra = a->VerifyKeySourceSignature(false); });
  std::thread tb([&] { rb = b->VerifyKeySourceSignature(false); });
  ta.join();
  tb.join();
  // Exactly one signed; the other saw a signature of a different key.
  EXPECT_NE(ra.has_value(), rb.has_value());
  // Picks the failed status. Should both calls have passed, lost is a success and the guard below
  // avoids asking it for an error; the expectation above has already failed the test by then.
  const Status& lost = ra ? rb : ra;
  if (!lost) {
    EXPECT_THAT(lost.error().Message(), HasSubstr("Secret key mismatch"));
  }
  int64_t rows = 0;
  ASSERT_TRUE(a->Get(rows, "SELECT COUNT(*) FROM server_settings WHERE name = 'keysource'"));
  EXPECT_EQ(rows, 1);
  // A second signature row cannot be written behind the check's back.
  EXPECT_TRUE(isUniqueConstraintError(
      a->Exec("INSERT INTO server_settings (name, value) VALUES ('keysource', 'cccccccccccccccc')").error()));
}

HALYARD_INSTANTIATE_BACKENDS(KeySignatureTest);

TEST(DataDirTest, EmptyUnlessAppsOrBundlesHoldAnEntry) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto root = std::filesystem::temp_directory_path() / Sprintf("halyard-datadir-%d", ::getpid());
  std::filesystem::remove_all(root);
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    // The expected answer. In the last case "apps" is a plain file, which cannot be listed and so
    // counts as empty.
    bool empty;
  } cases[] = {
      {"both missing", {}, {}, true},
      {"both empty", {"apps", "bundles"}, {}, true},
      {"one app", {"apps"}, {"apps/1"}, false},
      {"one bundle only", {"bundles"}, {"bundles/b"}, false},
      {"apps is a file", {}, {"apps"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    // Directories come first because opening a file stream does not create missing parents;
    // "apps/1" needs "apps" to exist.
    for (const auto& d : c.dirs) std::filesystem::create_directories(root / d);
    for (const auto& f : c.files) std::ofstream(root / f) << "x";
    EXPECT_EQ(dataDirAppearsEmpty(root.string()), c.empty);
  }
  std::filesystem::remove_all(root);
}

class WatchTest : public testing::BackendTest {};

// Each backend covers one reason for not watching: PostgreSQL passes true as the last argument,
// SQLite passes false. No store is opened here, so on SQLite a database file could only come from
// the watch itself.
TEST_P(WatchTest, SqliteAndIgnoredDowngradesStartNoWatch) {
  if (IsPostgres()) {
    // A watch would fail to connect with this URL: none is attempted.
    options_.Postgres.URL = "::";
    EXPECT_TRUE(WatchSchema(Context::Background(), options_, Provider(), CoreDB, true));
    return;
  }
  EXPECT_TRUE(WatchSchema(Context::Background(), options_, Provider(), CoreDB, false));
  // No connection is even attempted.
  EXPECT_FALSE(std::filesystem::exists(options_.SQLite.DbPath()));
}

HALYARD_INSTANTIATE_BACKENDS(WatchTest);

// Uses a plain fixture instead of the backend one, because these tests need PostgreSQL whatever
// backends are instantiated.
class PostgresOnlyWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.Database.Provider = "Postgres";
    options_.Postgres.URL = testing::FreshPostgresURL();
    ASSERT_FALSE(options_.Postgres.URL.empty());
    options_.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
    // The store is opened before the watcher, so the schema exists when the watcher first looks at
    // it.
    auto s = HalyardStore("postgres", options_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    auto w = SchemaWatcher::Open(options_, "postgres", CoreDB);
    ASSERT_TRUE(w) << w.error().Message();
    watcher_ = std::move(*w);
  }
  std::shared_ptr<Store> store_;
  // Declared after store_ and therefore destroyed before it.
  std::unique_ptr<SchemaWatcher> watcher_;
  StoreOptions options_;
};

TEST_F(PostgresOnlyWatchTest, ChangedSchemaEndsTheServer) {
  // Establishes that the untouched schema passes, so the failures below come from the updates.
  EXPECT_EQ(watcher_->Check(), std::nullopt);
  // One above the program's version 8 counts as a downgrade and names both versions. The 0 written
  // further down is not a downgrade and gives the short message without a reason.
  ASSERT_TRUE(store_->Exec("UPDATE store_metadata SET current_schema_version = 9"));
  EXPECT_EQ(watcher_->Check().value_or(""),
            "Error: Schema check failed. Orvane Halyard will restart: Database schema downgrade attempted, which may "
            "indicate an incompatible product version in use; schema version 9 is active, but schema version 8 is "
            "needed by this version of Halyard");
  ASSERT_TRUE(store_->Exec("UPDATE store_metadata SET current_schema_version = 0"));
  EXPECT_EQ(watcher_->Check().value_or(""), "Error: Schema check failed. Orvane Halyard will restart.");

  // The callback can run on another thread while this one sleeps, so it appends under mu.
  std::mutex mu;
  std::vector<std::string> fatal;
  watcher_->Start(std::chrono::milliseconds(50), [&](const std::string& m) {
    std::lock_guard lock(mu);
    fatal.push_back(m);
  });
  // Leaves room for several 50 ms periods. Only the first message is compared, so the exact number
  // of calls does not matter.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Destroys the watcher before fatal is read without the lock; after this, no callback may touch
  // it.
  watcher_.reset();
  ASSERT_FALSE(fatal.empty());
  EXPECT_EQ(fatal.front(), "Error: Schema check failed. Orvane Halyard will restart.");
}

TEST_F(PostgresOnlyWatchTest, TransientFailuresOnlyWarn) {
  // The server shuts the check's session down once, as a restart would.
  std::atomic<int> failures{1};
  auto db = testing::OpenFaultyDB(options_, "postgres", [&](std::string_view q) -> std::optional<Error> {
    // fetch_sub returns the value before the subtraction: the first version query sees 1 and
    // fails, the second sees 0 and goes through. Other statements are passed on by the first
    // condition and do not use up the one failure.
    if (q.find("current_schema_version") == std::string_view::npos || failures.fetch_sub(1) <= 0) return std::nullopt;
    return errors::Make<PgError>("FATAL", "57P01", "terminating connection due to administrator command");
  });
  auto suffix = getSuffix(db->DriverName());
  ASSERT_TRUE(suffix);
  auto versions = getSchemaVersions(options_, CoreDB, *suffix);
  ASSERT_TRUE(versions);
  // Built on the given handle rather than through Open, so that its queries pass through the
  // failing hook above.
  auto watcher = SchemaWatcher::ForHandle(db, CoreDB, *versions);
  zqlog::testing::DefaultLoggerCapture log;
  // nullopt although the query failed: a lost connection must not end the server, so it shows up
  // only as a warning.
  EXPECT_EQ(watcher->Check(), std::nullopt);
  EXPECT_THAT(log.Text(), HasSubstr("Warning: The network connection between Orvane Halyard and its database is "
                                    "unstable: schema check failed with: FATAL: terminating connection due to "
                                    "administrator command (SQLSTATE 57P01)"));
  log.Reset();
  // The hook's failure is used up, so this check reaches the database and must log nothing.
  EXPECT_EQ(watcher->Check(), std::nullopt);
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace halyard::store
