/*
 * Checks creating, upgrading, dumping and validating the store's schema against real databases.
 * Most tests write a small installation tree, call configureStore once to create the canonical
 * schema, then call it again so that the pending upgrade files run, and judge the outcome from the
 * recorded version, a table of steps, the captured log and the exact error text. The
 * backend-neutral fixture runs per backend, while separate fixtures cover SQLite's presence query,
 * start-up races and foreign-key check, and PostgreSQL's upgrade lock and row trimming. The lock
 * tests start helper processes, because servers taking turns have to be separate clients of one
 * database.
 */
#include "store/schema.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "store/connection.h"
#include "store/errors.h"
#include "store/internal/sqlite_driver.h"
#include "store/store.h"
#include "store/testing/backend.h"
#include "util/testing/built_program.h"
#include "zqlog/test_support.h"

extern char** environ;

namespace halyard::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Creates the parent directories first, since an ofstream does not. An existing file is truncated,
// which is how a test replaces a broken upgrade file with a working one.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison in the calling test.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Shared state is options_, which decides the install root and the downgrade and reset behaviour,
// and db_, which Configure opens lazily and keeps for the rest of the test. Steps and Version read
// through db_, so they need an earlier Configure call.
class SchemaTest : public testing::BackendTest {
 protected:
  // The schema is what these tests make.
  bool EmptyDatabase() const override { return true; }
  // Has to agree with what getSuffix returns for the driver, otherwise configureStore would not
  // find the files WriteTree makes.
  std::string Suffix() const { return IsPostgres() ? "pg.sql" : "lite.sql"; }

  // A synthetic installation: the canonical file of set creates the schema
  // at version `canonical` with a table that records the steps run;
  // upgrades maps versions to the body of their files.
  void WriteTree(int canonical, const std::map<std::string, std::string>& upgrades, const std::string& set = "core") {
    // From here on the options point at the synthetic tree. A test that skips WriteTree keeps the
    // install root it got from the base fixture.
    root_ = TempDir() + "/install";
    options_.InstallRoot = root_;
    std::string table = set == "core" ? "store_metadata" : "instrumentation_store_metadata";
    // The canonical file alone fixes the starting version: the first Configure on an empty
    // database stops at `canonical`, and a second one runs the upgrades. WriteTree(5, ...) with a
    // file for 100 thus gives version 5 after one call and 100 after two.
    WriteFile(Sprintf("%s/db/%s/halyarddb.%s", root_, set, Suffix()),
              Sprintf("CREATE TABLE %s (current_schema_version INTEGER NOT NULL);\n"
                      "INSERT INTO %s (current_schema_version) VALUES (%d);\n"
                      "CREATE TABLE steps (version INTEGER, seen INTEGER);\n",
                      table, table, canonical));
    // The key is the file name up to the suffix, so "30" becomes 30.lite.sql and "30.dump" becomes
    // 30.dump.lite.sql on SQLite.
    for (const auto& [name, body] : upgrades) {
      WriteFile(Sprintf("%s/db/%s/upgrade/%s.%s", root_, set, name, Suffix()), body);
    }
  }
  static std::string Step(int v) { return Sprintf("INSERT INTO steps (version, seen) VALUES (%d, 0);\n", v); }

  Result<std::shared_ptr<QueryExecutor>> Configure(const TableSet& set = CoreDB) {
    // The connection is opened with the options and set of the first call and then reused. Later
    // changes to options_ reach configureStore but not the connection already open.
    if (!db_) {
      auto db = createDbConn(options_, Provider(), set);
      if (!db) return Unexpected(db.error());
      db_ = *db;
    }
    return configureStore(options_, db_, set);
  }
  // Sorted by version, so the result tells which steps were committed, not the order in which they
  // ran.
  std::vector<int64_t> Steps() {
    std::vector<int64_t> v;
    auto exec = NewBaseConn(db_);
    EXPECT_TRUE(exec->Select(v, "SELECT version FROM steps ORDER BY version"));
    return v;
  }
  // On failure the expectation reports the error and -1 is returned, which matches no version a
  // test expects and avoids reading an empty result.
  int64_t Version(const TableSet& set = CoreDB) {
    auto v = schemaVersion(*NewBaseConn(db_), set.MetaDataTableName());
    EXPECT_TRUE(v) << v.error().Message();
    return v ? *v : -1;
  }

  std::string root_;
  std::shared_ptr<DB> db_;
};

TEST_P(SchemaTest, EmptyDatabaseGetsTheCanonicalSchemaOnce) {
  zqlog::testing::DefaultLoggerCapture log;
  auto first = Configure();
  ASSERT_TRUE(first) << first.error().Message();
  // The version comes from the canonical file of the install root in use, as this test writes no
  // tree. It has to follow whenever that file inserts another version.
  EXPECT_EQ(Version(), 8);
  EXPECT_THAT(log.Text(), Not(HasSubstr("Checking core database schema version")));
  // Drops the lines of the creating run, so the checks below see the second run alone.
  log.Reset();
  auto again = Configure();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_THAT(log.Text(), HasSubstr("Database schema is up to date for core database"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("Upgrading")));
}

TEST_P(SchemaTest, UpgradesRunInNumericOrderEachInItsTransaction) {
  // As strings these names sort 10, 100, 20, so running them by name would put 100 before 20. Step
  // 10 stores the row count of time_diff, a table the test never creates, to prove that it exists
  // while upgrade files run.
  WriteTree(5, {{"10", "INSERT INTO steps (version, seen) SELECT 10, COUNT(*) FROM time_diff;\n"},
                {"100", Step(100)},
                {"20", Step(20)}});
  ASSERT_TRUE(Configure());
  zqlog::testing::DefaultLoggerCapture log;
  auto upgraded = Configure();
  ASSERT_TRUE(upgraded) << upgraded.error().Message();
  EXPECT_THAT(Steps(), ElementsAre(10, 20, 100));
  EXPECT_EQ(Version(), 100);
  int64_t seen = 0;
  ASSERT_TRUE(NewBaseConn(db_)->Get(seen, "SELECT seen FROM steps WHERE version = 10"));
  EXPECT_EQ(seen, 1);  // the time difference was there for the upgrade files
  // The helper table must not outlive the upgrade: selecting from it has to fail afterwards.
  EXPECT_FALSE(NewBaseConn(db_)->Exec("SELECT 1 FROM time_diff"));
  EXPECT_THAT(log.Text(), HasSubstr("Database schema update required for core database"));
  EXPECT_THAT(log.Text(), HasSubstr("Performing database upgrade: version 5 to 100"));
  // This line proves the numeric order, which Steps cannot because it sorts. With string order,
  // the step to 100 would have started from version 10.
  EXPECT_THAT(log.Text(), HasSubstr("Upgrading core database schema from version 20 to version 100"));
  EXPECT_THAT(log.Text(), HasSubstr("Database successfully upgraded to version 100"));
}

TEST_P(SchemaTest, StepsAtOrBelowTheCurrentVersionAreSkipped) {
  // The database starts at 20, so 10 lies below it and 20 equals it. Both files exist but must not
  // run, which leaves 100 as the single recorded step.
  WriteTree(20, {{"10", Step(10)}, {"20", Step(20)}, {"100", Step(100)}});
  ASSERT_TRUE(Configure());
  zqlog::testing::DefaultLoggerCapture log;
  ASSERT_TRUE(Configure());
  EXPECT_THAT(Steps(), ElementsAre(100));
  // The closing quote ends the match right after the number; without it, "to version 10" would
  // also match the expected line for version 100.
  EXPECT_THAT(log.Text(), Not(HasSubstr("to version 10\"")));
  EXPECT_THAT(log.Text(), Not(HasSubstr("to version 20\"")));
}

TEST_P(SchemaTest, NewerDatabaseIsADowngradeUnlessIgnored) {
  // The canonical version 120 is above the newest upgrade file, 100. The first call succeeds
  // because it creates the schema; the second finds an existing database that is newer than the
  // files.
  WriteTree(120, {{"10", Step(10)}, {"100", Step(100)}});
  ASSERT_TRUE(Configure());
  auto refused = Configure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "Unable to validate the core database schema version: Database schema downgrade attempted, which may "
            "indicate an incompatible product version in use; schema version 120 is active, but schema version 100 "
            "is needed by this version of Halyard");
  // Ignoring the downgrade accepts the database as it is: a warning is logged, the version stays
  // 120 and no step runs.
  options_.Database.IgnoreSchemaDowngrade = true;
  zqlog::testing::DefaultLoggerCapture log;
  ASSERT_TRUE(Configure());
  EXPECT_THAT(log.Text(), HasSubstr("Warning: Database schema downgrade attempted"));
  EXPECT_EQ(Version(), 120);
  EXPECT_TRUE(Steps().empty());
}

TEST_P(SchemaTest, FailedStepRollsBackAndKeepsEarlierSteps) {
  // Step 20 records its row before the bad statement fails. The missing 20 in Steps therefore
  // shows that the transaction was rolled back, while step 10, committed in its own transaction,
  // stays.
  WriteTree(1, {{"10", Step(10)}, {"20", Step(20) + "INSERT INTO no_such_table VALUES (1);\n"}, {"30", Step(30)}});
  ASSERT_TRUE(Configure());
  zqlog::testing::DefaultLoggerCapture log;
  auto failed = Configure();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("no_such_table"));
  EXPECT_THAT(Steps(), ElementsAre(10));
  EXPECT_EQ(Version(), 10);
  EXPECT_THAT(log.Text(), HasSubstr("Unable to load schema upgrade file " + root_ + "/db/core/upgrade/20." + Suffix()));
  // The time_diff table has to be gone after a failed upgrade too, not just after a successful
  // one.
  EXPECT_FALSE(NewBaseConn(db_)->Exec("SELECT 1 FROM time_diff"));
  // The next start resumes where it stopped.
  WriteFile(Sprintf("%s/db/core/upgrade/20.%s", root_, Suffix()), Step(20));
  ASSERT_TRUE(Configure());
  // The database stood at version 10, so the retry runs 20 and 30. A single 10 in the list shows
  // that the committed step was not repeated.
  EXPECT_THAT(Steps(), ElementsAre(10, 20, 30));
}

TEST_P(SchemaTest, DumpRunsInsteadOfTheUpgradeFile) {
  std::string absolute = TempDir() + "/absolute.txt";
  // Version 30 has both an upgrade file and a dump, and the dump wins: Steps stays empty although
  // the version reaches 40. The first path has spaces around it and is relative to the install
  // root; the second is absolute and used as given. The final SELECT lacks its semicolon and adds
  // nothing to the expected output.
  WriteTree(1, {{"30", Step(30)},
                {"30.dump", "-- path:  exports/templates.txt \n"
                            "-- rows of items\n"
                            "SELECT 'x ' || name || ' y'\n"
                            "-- a comment between the lines\n"
                            "FROM items\n"
                            "ORDER BY name;\n"
                            "SELECT 'never run'\n"},
                {"40.dump", "-- path:" + absolute + "\nSELECT name FROM items ORDER BY name;\n"}});
  // The export directory has to exist before the upgrade, because a dump does not create it and
  // fails its step instead.
  std::filesystem::create_directories(root_ + "/exports");
  // Registered for version 30 alone, so the rows of 40.dump are written unprocessed.
  RegisterDumpProcessor("core", 30, usePKCETemplateProcessor);
  ASSERT_TRUE(Configure());
  // The items table is made between the two calls, as the canonical file does not have it. In SQL
  // a doubled quote inside a literal is one quote, so the stored values are JSON objects wrapped
  // in single quotes, the form the processor looks for.
  ASSERT_TRUE(NewBaseConn(db_)->ExecScript(
      "CREATE TABLE items (name TEXT); INSERT INTO items VALUES ('''{\"a\":1}'''), ('''{\"use_pkce\":false}''');"));
  ASSERT_TRUE(Configure());
  EXPECT_TRUE(Steps().empty());
  EXPECT_EQ(Version(), 40);
  std::string out = root_ + "/exports/templates.txt";
  // Each row becomes one line. The first object gains use_pkce, while the second already has the
  // key and keeps its false.
  EXPECT_EQ(ReadAll(out), "x '{\"a\":1,\"use_pkce\":true}' y\nx '{\"use_pkce\":false}' y\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The export may be read and written by its owner alone; the mask removes the file type bits
  // from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(absolute), "'{\"a\":1}'\n'{\"use_pkce\":false}'\n");
}

TEST_P(SchemaTest, DumpWithoutDestinationFailsItsStep) {
  // The first line is a statement instead of a "-- path:" comment, so there is nowhere to write
  // the rows. The step fails and the version stays at 1.
  WriteTree(1, {{"30.dump", "SELECT 1;\n"}});
  ASSERT_TRUE(Configure());
  zqlog::testing::DefaultLoggerCapture log;
  auto failed = Configure();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "dump file does not contain comment with destination path");
  // The log names the dump file that failed, whereas the returned error carries the bare reason.
  EXPECT_THAT(log.Text(), HasSubstr("Unable to dump data for file " + root_ + "/db/core/upgrade/30.dump." + Suffix() +
                                    ": dump file does not contain comment with destination path"));
  EXPECT_EQ(Version(), 1);
}

TEST_P(SchemaTest, DumpIntoAMissingDirectoryFailsItsStep) {
  WriteTree(1, {{"30.dump", "-- path: missing/out.txt\nSELECT 1;\n"}});
  ASSERT_TRUE(Configure());
  auto failed = Configure();
  ASSERT_FALSE(failed);
  // The system's reason text stays as it is, capitalised.
  EXPECT_EQ(failed.error().Message(), "open " + root_ + "/missing/out.txt: No such file or directory");
  EXPECT_EQ(Version(), 1);
}

TEST_P(SchemaTest, VersionListComesFromTheUpgradeFileNames) {
  // Versions 590 and 590.dump collapse into one entry, and 7 sorts before 590 by number although
  // it comes last by name. README.txt lacks the suffix and is ignored.
  WriteTree(1, {{"590", Step(590)}, {"590.dump", "-- path: x\n"}, {"7", Step(7)}});
  WriteFile(root_ + "/db/core/upgrade/README.txt", "not an upgrade file");
  auto versions = getSchemaVersions(options_, CoreDB, Suffix());
  ASSERT_TRUE(versions) << versions.error().Message();
  EXPECT_THAT(*versions, ElementsAre(7, 590));

  // A file with the right suffix but a name that is no number fails the whole list instead of
  // being skipped.
  WriteFile(root_ + "/db/core/upgrade/abc." + Suffix(), "");
  auto bad = getSchemaVersions(options_, CoreDB, Suffix());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "strconv.Atoi: parsing \"abc\": invalid syntax");

  std::filesystem::remove_all(root_ + "/db/core/upgrade");
  // The directory is made again, so the error comes from finding no upgrade files and not from a
  // missing directory.
  std::filesystem::create_directories(root_ + "/db/core/upgrade");
  auto none = getSchemaVersions(options_, CoreDB, Suffix());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Unable to find any database schema migration files in " + root_ +
                                        "/db/core/upgrade with file extension '" + Suffix() + "'");
}

TEST_P(SchemaTest, MissingMetadataRowFailsValidation) {
  // The empty file for version 1 gives the version list an entry equal to the canonical version.
  // Without it, the second call would fail for lack of upgrade files before reaching the missing
  // row.
  WriteTree(1, {{"1", ""}});
  ASSERT_TRUE(Configure());
  // The table stays and just its row goes, so the schema counts as present and the failure comes
  // from reading the version.
  ASSERT_TRUE(NewBaseConn(db_)->Exec("DELETE FROM store_metadata"));
  auto failed = Configure();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "Unable to validate the core database schema version: Couldn't determine schema version: missing data in "
            "store_metadata");
}

TEST_P(SchemaTest, InstrumentationStoreIsOptionalAndCanBeReset) {
  options_.Metrics.Instrumentation = false;
  auto off = CreateInstrumentationStore(Provider(), options_);
  ASSERT_TRUE(off);
  // Switched off is a success that holds a null store, so callers have to test the pointer as well
  // as the result.
  EXPECT_EQ(*off, nullptr);
  if (!IsPostgres()) {
    EXPECT_FALSE(std::filesystem::exists(options_.SQLite.InstrumentationDbPath()));
  }

  options_.Metrics.Instrumentation = true;
  auto on = CreateInstrumentationStore(Provider(), options_);
  ASSERT_TRUE(on) << on.error().Message();
  ASSERT_NE(*on, nullptr);
  // Marks the old tables: if the reset left them in place, 77 would still be among the versions
  // read at the end.
  ASSERT_TRUE((*on)->Exec("INSERT INTO instrumentation_store_metadata VALUES (77)"));

  options_.Database.ResetInstrumentation = true;
  // The reset drops the tables in a fixed order and stops at the first failure. With the first
  // table gone, it fails before reaching the others, and the store does not open.
  ASSERT_TRUE((*on)->Exec("DROP TABLE bundle_build_metrics"));
  auto missing = CreateInstrumentationStore(Provider(), options_);
  ASSERT_FALSE(missing);  // the first table of the set does not exist
  // The columns do not matter, as the table just has to exist for the drop to get past it.
  ASSERT_TRUE((*on)->Exec("CREATE TABLE bundle_build_metrics (id INTEGER)"));
  auto reset = CreateInstrumentationStore(Provider(), options_);
  ASSERT_TRUE(reset) << reset.error().Message();
  std::vector<int64_t> versions;
  ASSERT_TRUE((*reset)->Select(versions, "SELECT current_schema_version FROM instrumentation_store_metadata"));
  EXPECT_THAT(versions, ElementsAre(1));
}

HALYARD_INSTANTIATE_BACKENDS(SchemaTest);

TEST(SchemaProcessorTest, TemplateProcessorsAddMissingKeysOnly) {
  struct Case {
    const char* in;
    const char* pkce;
    const char* viewer;
  } cases[] = {
      {"a '{\"z\":\"<b>\",\"a\":1}' b", "a '{\"a\":1,\"use_pkce\":true,\"z\":\"\\u003cb\\u003e\"}' b",
       "a '{\"a\":1,\"auth_type\":\"Viewer\",\"z\":\"\\u003cb\\u003e\"}' b"},
      {"'{\"use_pkce\":false,\"auth_type\":\"Owner\"}'", "'{\"auth_type\":\"Owner\",\"use_pkce\":false}'",
       "'{\"auth_type\":\"Owner\",\"use_pkce\":false}'"},
      {"no quotes here\none ' quote", "no quotes here\none ' quote", "no quotes here\none ' quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(testing::ValueOf(usePKCETemplateProcessor(c.in)), c.pkce);
    EXPECT_EQ(testing::ValueOf(templateViewerAuthTypeProcessor(c.in)), c.viewer);
  }
  // A quoted part that is not a JSON object, be it plain text or an array, fails the processor
  // instead of being copied.
  EXPECT_FALSE(usePKCETemplateProcessor("x 'not json' y"));
  EXPECT_FALSE(usePKCETemplateProcessor("x '[1]' y"));
  // No test here registers this version, so its processor comes from the linked program. The
  // lookup depends on the set too: the same version under another set name gives an empty
  // function.
  EXPECT_TRUE(FindDumpProcessor("core", 1310));
  EXPECT_FALSE(FindDumpProcessor("instrumentation", 1310));
}

class SqliteSchemaTest : public testing::BackendTest {};

// An error from the presence query must not be taken for an empty database. A setting is stored
// first, so that the last part can show the existing data was left alone.
TEST_P(SqliteSchemaTest, OnlyADefiniteAbsenceCreatesTheSchema) {
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->WriteSettingsString("kept", "yes"));
  ASSERT_TRUE(store->Close());

  // The presence query fails as a failing disk would make it.
  auto db = testing::OpenFaultyDB(options_, Provider(), [](std::string_view q) -> std::optional<Error> {
    // Just queries that mention sqlite_master fail; returning nullopt lets the others through.
    if (q.find("sqlite_master") == std::string_view::npos) return std::nullopt;
    // In SQLite an extended result code holds the primary code in its low byte: 266 is 256 + 10,
    // so it belongs to primary code 10, the I/O error.
    return errors::Make<SqliteError>(10, 266, "disk I/O error");
  });
  ASSERT_NE(db, nullptr);
  auto failed = configureStore(options_, db, CoreDB);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk I/O error");

  auto reopened = OpenStore();
  ASSERT_NE(reopened, nullptr);
  auto kept = reopened->ReadSettingsString("kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "yes");
}

TEST_P(SqliteSchemaTest, ServersCreatingOneFreshFileAtOnceAllStart) {
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    StoreOptions options = options_;
    // Each round needs a new file name, as servers can race to create the schema just while the
    // file is fresh.
    options.SQLite.Name = Sprintf("race%d", round);
    constexpr int kServers = 4;
    std::atomic<int> ready{0};
    // Each thread writes its own element and the vector is read after the joins, so no lock is
    // needed.
    std::vector<std::string> failures(kServers);
    std::vector<std::thread> servers;
    for (int i = 0; i < kServers; i++) {
      servers.emplace_back([&, i] {
        // Threads count themselves in and spin until all four have arrived, so that their openings
        // overlap as far as possible.
        ready++;
        while (ready.load() < kServers) std::this_thread::yield();
        auto s = HalyardStore("sqlite3", options);
        if (!s) failures[i] = s.error().Message();
        if (s) (void)(*s)->Close();
      });
    }
    for (auto& t : servers) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    auto store = HalyardStore("sqlite3", options);
    ASSERT_TRUE(store) << store.error().Message();
    int64_t rows = 0;
    ASSERT_TRUE((*store)->Get(rows, "SELECT COUNT(*) FROM store_metadata"));
    // A second run of the canonical file would have failed or left another row, so one row shows
    // the schema was created once.
    EXPECT_EQ(rows, 1);
  }
}

TEST_P(SqliteSchemaTest, ForeignKeyViolationsStopStartUp) {
  // Enforcement is off at first, since otherwise the inserts below, which refer to an owner 99
  // that does not exist, would be rejected.
  options_.SQLite.ForeignKeyConstraints = false;
  auto store = OpenStore();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->ExecScript("CREATE TABLE owners (id INTEGER PRIMARY KEY);"
                                "CREATE TABLE pets (id INTEGER PRIMARY KEY, owner INTEGER REFERENCES owners (id));"));
  for (int i = 1; i <= 25; i++) ASSERT_TRUE(store->Exec(store->Rebind("INSERT INTO pets VALUES (?, 99)"), i));
  ASSERT_TRUE(store->Close());

  // Turning the option on makes the next start check rows that are already in the file.
  options_.SQLite.ForeignKeyConstraints = true;
  auto refused = HalyardStore(Provider(), options_);
  ASSERT_FALSE(refused);
  // The count covers all 25 orphans while the listing stops at 20, which leaves "and 5 more". The
  // rowids run from 1 because id is an INTEGER PRIMARY KEY, SQLite's alias for the rowid.
  std::string want = "found 25 foreign key violation(s):\n";
  for (int i = 1; i <= 20; i++) want += Sprintf("  table=pets rowid=%d parent=owners fkid=0\n", i);
  want += "  ... and 5 more\nTo start Halyard, set ForeignKeyConstraints = false in the [SQLite] configuration "
          "section and contact Orvane support.";
  EXPECT_EQ(refused.error().Message(), want);
}

HALYARD_INSTANTIATE_SQLITE_ONLY(SqliteSchemaTest);

// Runs the lock helper; its output goes to outFile.
pid_t SpawnHelper(const std::vector<std::string>& args, const std::string& outFile) {
  // The program path comes first, as the child's argv[0]. The tests pass the database URL, the
  // install root, the lock timeout in milliseconds ("10000" is logged as 10s) and a last value
  // that is nonzero for the helper that sleeps with the lock held.
  std::vector<std::string> all{HALYARD_STORE_LOCK_HELPER};
  all.insert(all.end(), args.begin(), args.end());
  return testing::SpawnWithOutput(all, outFile);
}

using testing::WaitExit;

class PostgresOnlySchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testing::FreshPostgresURL();
    ASSERT_FALSE(url_.empty());
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    tmp_ = (std::filesystem::temp_directory_path() / Sprintf("halyard-store-lock-%d", ::getpid())).string();
    std::filesystem::create_directories(tmp_);
    options_.Database.Provider = "Postgres";
    options_.Postgres.URL = url_;
    // Both sets live in the same fresh database, so a test can configure either one without a
    // second URL.
    options_.Postgres.InstrumentationURL = url_;
    options_.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  std::string url_, tmp_;
  StoreOptions options_;
};

TEST_F(PostgresOnlySchemaTest, TwoServersOnAFreshDatabaseTakeTurns) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; i++) {
    // Both helpers are started before either is waited for; waiting inside this loop would run
    // them one after the other and leave nothing to contend for.
    pids.push_back(SpawnHelper({url_, options_.InstallRoot, "10000", "0"}, Sprintf("%s/out%d", tmp_, i)));
  }
  int upToDate = 0;
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(WaitExit(pids[i]), 0);
    std::string out = ReadAll(Sprintf("%s/out%d", tmp_, i));
    EXPECT_THAT(out, HasSubstr("RESULT ok"));
    EXPECT_THAT(out, HasSubstr("Acquiring db upgrade lock for core database (timeout: 10s)."));
    EXPECT_THAT(out, HasSubstr("DB upgrade lock for core database released."));
    if (out.find("Database schema is up to date for core database") != std::string::npos) upToDate++;
  }
  // One created the schema, the other found it made.
  EXPECT_EQ(upToDate, 1);
}

// Advisory locks of this test's database: other tests share the cluster.
constexpr const char* kAdvisoryLocksHere =
    "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' "
    "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())";

TEST_F(PostgresOnlySchemaTest, LockHolderMakesTheOtherServerTimeOut) {
  std::string root = tmp_ + "/install";
  // This process brings the database to version 1, which leaves step 2 pending so that the holder
  // has an upgrade to run under the lock.
  WriteFile(root + "/db/core/halyarddb.pg.sql",
            "CREATE TABLE store_metadata (current_schema_version INTEGER NOT NULL);"
            "INSERT INTO store_metadata VALUES (1);");
  WriteFile(root + "/db/core/upgrade/1.pg.sql", "");
  WriteFile(root + "/db/core/upgrade/2.pg.sql", "CREATE TABLE two (x INTEGER);");
  options_.InstallRoot = root;
  auto db = createDbConn(options_, "postgres", CoreDB);
  ASSERT_TRUE(db);
  ASSERT_TRUE(configureStore(options_, *db, CoreDB));

  // The holder sleeps inside its upgrade step with the lock held.
  pid_t holder = SpawnHelper({url_, root, "10000", "4000"}, tmp_ + "/holder");
  auto exec = NewBaseConn(*db);
  int64_t locks = 0;
  // Polls until the holder's lock is granted, at most 200 times with 20 ms between, or about 4
  // seconds of sleeping. The waiter must not start earlier, or it could take the lock first.
  for (int i = 0; i < 200 && locks == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(exec->Get(locks, std::string(kAdvisoryLocksHere) + " AND granted"));
  }
  ASSERT_EQ(locks, 1);
  // The waiter gives up after 300 ms, well within the holder's sleep, so it has to exit with the
  // time-out error.
  pid_t waiter = SpawnHelper({url_, root, "300", "0"}, tmp_ + "/waiter");
  EXPECT_EQ(WaitExit(waiter), 1);
  EXPECT_THAT(ReadAll(tmp_ + "/waiter"),
              HasSubstr("RESULT error: timed out after 300ms waiting to acquire db upgrade lock for core database. "
                        "Another Halyard instance may be performing a migration or holding the lock\n"));
  EXPECT_EQ(WaitExit(holder), 0);
  EXPECT_THAT(ReadAll(tmp_ + "/holder"), HasSubstr("Successfully upgraded core database schema to version 2"));
  // Without the "granted" filter the count includes waiting requests, so zero also shows that the
  // timed-out helper left none queued.
  ASSERT_TRUE(exec->Get(locks, kAdvisoryLocksHere));
  EXPECT_EQ(locks, 0);
}

TEST_F(PostgresOnlySchemaTest, OldUsageRowsAreTrimmedInBatchesBeforeTheirUpgrade) {
  std::string root = tmp_ + "/install";
  // The canonical version 230 lies just below 240, whose upgrade has the trimming hook. The three
  // tables are those the hook cleans, each with its own name for the time column.
  WriteFile(root + "/db/instrumentation/halyarddb.pg.sql",
            "CREATE TABLE instrumentation_store_metadata (current_schema_version INTEGER NOT NULL);"
            "INSERT INTO instrumentation_store_metadata VALUES (230);"
            "CREATE TABLE content_hits (id SERIAL PRIMARY KEY, timestamp TIMESTAMP);"
            "CREATE TABLE xdm_and_static_hits (id SERIAL PRIMARY KEY, hit_time TIMESTAMP);"
            "CREATE TABLE brisca_app_usage (id SERIAL PRIMARY KEY, started TIMESTAMP);");
  WriteFile(root + "/db/instrumentation/upgrade/230.pg.sql", "");
  WriteFile(root + "/db/instrumentation/upgrade/240.pg.sql", "ALTER TABLE content_hits ADD COLUMN path TEXT;");
  options_.InstallRoot = root;
  options_.Metrics.InstrumentationDataRetention = std::chrono::hours(24 * 30);
  // A batch of 2 against 5 old rows needs three deletes of 2, 2 and 1 rows, which gives the
  // running totals 2, 4 and 5 checked below.
  options_.Metrics.InstrumentationDataRetentionBatchSize = 2;
  auto db = createDbConn(options_, "postgres", InstrumentationDB);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(configureStore(options_, *db, InstrumentationDB));
  auto exec = NewBaseConn(*db);
  // The rows go in between creation and upgrade. Five are 40 days old, beyond the 30-day
  // retention, and the current one has to survive, hence the one row left.
  ASSERT_TRUE(exec->ExecScript(
      "INSERT INTO content_hits (timestamp) SELECT now() - interval '40 days' FROM generate_series(1, 5);"
      "INSERT INTO content_hits (timestamp) VALUES (now());"));
  zqlog::testing::DefaultLoggerCapture log;
  auto upgraded = configureStore(options_, *db, InstrumentationDB);
  ASSERT_TRUE(upgraded) << upgraded.error().Message();
  int64_t left = 0;
  ASSERT_TRUE(exec->Get(left, "SELECT COUNT(*) FROM content_hits"));
  EXPECT_EQ(left, 1);
  std::string text = log.Text();
  // The retention is logged as a duration in hours: 30 days of 24 hours are 720h0m0s.
  EXPECT_THAT(text, HasSubstr("Trimming instrumentation data older than 720h0m0s (cutoff: "));
  for (const char* line : {"Trimmed 2 rows from content_hits so far", "Trimmed 4 rows from content_hits so far",
                           "Trimmed 5 rows from content_hits so far",
                           "Running VACUUM ANALYZE on content_hits to reclaim dead tuples and update statistics",
                           "Finished trimming content_hits: 5 total rows deleted",
                           "Finished trimming brisca_app_usage: 0 total rows deleted",
                           "Successfully upgraded instrumentation database schema to version 240"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // The log reports running totals, so with full batches of 2 it goes from 2 to 4; a total of 3
  // would mean the batch size was not kept.
  EXPECT_THAT(text, Not(HasSubstr("Trimmed 3 rows")));
}

}  // namespace
}  // namespace halyard::store
