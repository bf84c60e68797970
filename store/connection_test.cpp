#include "store/connection.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "store/errors.h"
#include "store/executor.h"
#include "store/internal/pg_driver.h"
#include "store/internal/sqlite_driver.h"
#include "store/testing/backend.h"
#include "store/testing/pg_cluster.h"
#include "zqlog/test_support.h"

namespace halyard::store {
namespace {

using ::testing::HasSubstr;

// A file in log mode whose checkpoints run on a thread of their own, as the
// usage database's do.
internal::SqliteParams asideLogParams(std::string path) {
  internal::SqliteParams params;
  params.path = std::move(path);
  params.journal = "WAL";
  params.synchronous = "NORMAL";
  params.checkpointAside = internal::NewAsideCheckpointer(params.path);
  return params;
}

TEST(ConnectionTest, SqliteURICarriesTheConfiguredSettingsInOrder) {
  struct Case {
    const char* name;
    SQLiteSettings settings;
    const char* want;
  } cases[] = {
      {"defaults", SQLiteSettings{}, "file:/d/x.db?_txlock=immediate&_busy_timeout=5000&_foreign_keys=on"},
      {"shared cache, WAL, no busy time-out, no foreign keys",
       SQLiteSettings{"", "halyard", "shared", -1, true, false}, "file:/d/x.db?_txlock=immediate&cache=shared&_journal=WAL"},
      {"busy time-out 0", SQLiteSettings{"", "halyard", "", 0, false, true},
       "file:/d/x.db?_txlock=immediate&_busy_timeout=0&_foreign_keys=on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sqliteDBURI(c.settings, "/d/x.db"), c.want);
  }
}

TEST(ConnectionTest, PostgresURLGetsUTCAndThePasswordSetting) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto logger = zqlog::testing::NewTestLogger(out);
  const char* url = "postgres://admin:own@db.example.com:5432/halyard?timezone=Europe%2FParis&sslmode=require";
  auto withSetting = ModifyConnectionURL(*logger, "Postgres.URL", "Postgres.Password", url, "p@ss:w/rd");
  ASSERT_TRUE(withSetting);
  EXPECT_EQ(*withSetting, "postgres://admin:p%40ss%3Aw%2Frd@db.example.com:5432/halyard?sslmode=require&timezone=UTC");
  EXPECT_EQ(out->Text(), "");

  auto own = ModifyConnectionURL(*logger, "Postgres.URL", "Postgres.Password", url, "");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "postgres://admin:own@db.example.com:5432/halyard?sslmode=require&timezone=UTC");
  auto lines = zqlog::testing::Lines(out->Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("A plain text password is potentially being used within the setting "
                                  "'Postgres.URL'. We recommend providing the password as an encrypted value to the "
                                  "setting 'Postgres.Password'."));

  auto noUser = ModifyConnectionURL(*logger, "Postgres.URL", "Postgres.Password", "postgres://db/h", "pw");
  ASSERT_TRUE(noUser);
  EXPECT_EQ(*noUser, "postgres://:pw@db/h?timezone=UTC");

  // Neither host nor path: the "//" stays, as libpq needs it.
  auto socket = ModifyConnectionURL(*logger, "Postgres.URL", "Postgres.Password", "postgres://?host=/run/pg", "");
  ASSERT_TRUE(socket);
  EXPECT_EQ(*socket, "postgres://?host=%2Frun%2Fpg&timezone=UTC");

  auto bad = ModifyConnectionURL(*logger, "Postgres.URL", "Postgres.Password", "postgres://a:%zz@db/h", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "The URL cannot be parsed");

  StoreOptions options;
  options.Postgres.URL = "::";
  auto conn = getCoreConnectionString(options, "postgres");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "Unable to build a connection URL from Postgres.URL: The URL cannot be parsed");
  auto unknown = getInstrumentationConnectionString(options, "mysql");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown instrumentation database provider: mysql");
}

TEST(ConnectionTest, PostgresURLsBecomeLibpqKeywordsAndSessionSettings) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string url;
    Pairs keywords, runtime;
  } cases[] = {
      {"postgres://u:p%40ss@[::1]:5433/my%20db?sslmode=require&timezone=UTC",
       {{"host", "::1"}, {"port", "5433"}, {"dbname", "my db"}, {"user", "u"}, {"password", "p@ss"}, {"sslmode", "require"}},
       {{"timezone", "UTC"}}},
      {"postgresql://db.example.com/halyard?host=/run/pg",
       {{"host", "/run/pg"}, {"dbname", "halyard"}}, {}},
      {"postgres://h1:5432,h2:5433/d", {{"host", "h1:5432,h2:5433"}, {"dbname", "d"}}, {}},
      {"postgres:///d?search_path=a&search_path=b", {{"dbname", "d"}}, {{"search_path", "a"}, {"search_path", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto cfg = internal::ParsePgConfig(c.url);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->keywords, c.keywords);
    EXPECT_EQ(cfg->runtime, c.runtime);
  }
  EXPECT_EQ(internal::ParsePgConfig("mysql://h/d").error().Message(), "cannot parse `mysql://h/d`: unsupported scheme \"mysql\"");
  EXPECT_EQ(internal::ParsePgConfig("postgres://h:x/d").error().Message(),
            "cannot parse `postgres://h:x/d`: invalid port \":x\" after host");
  EXPECT_EQ(internal::ParsePgConfig("postgres://h/d?a=%zz").error().Message(),
            "cannot parse `postgres://h/d?a=%zz`: invalid URL escape \"%zz\"");
}

TEST(ConnectionTest, RefusedPostgresURLsAreShownWithoutTheirPassword) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"postgres://app:s3cret@db:54x2/halyard",
       "cannot parse `postgres://app:xxxxx@db:54x2/halyard`: invalid port \":54x2\" after host"},
      {"mysql://app:s3cret@db/halyard", "cannot parse `mysql://app:xxxxx@db/halyard`: unsupported scheme \"mysql\""},
      {"postgres://db/halyard?password=s3cret&a=%zz",
       "cannot parse `postgres://db/halyard?password=xxxxx&a=%zz`: invalid URL escape \"%zz\""},
      // The password breaks the parse, and the parser's reason would quote
      // a piece of it (":s3" as a port, "%zz" as an escape).
      {"postgres://app:s3/cret@db/halyard", "cannot parse `postgres://app:xxxxx@db/halyard`: invalid characters in the password"},
      {"postgres://app:s3%zzt@db/halyard", "cannot parse `postgres://app:xxxxx@db/halyard`: invalid characters in the password"},
      {"postgres://db/halyard?password=s3%zzt", "cannot parse `postgres://db/halyard?password=xxxxx`: invalid characters in the password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto cfg = internal::ParsePgConfig(c.url);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Message(), c.want);
    EXPECT_EQ(cfg.error().Message().find("s3"), std::string::npos);
  }
}

TEST(ConnectionTest, PostgresOlderThanThirteenStopsStartUp) {
  EXPECT_EQ(formatPgDbVersion(90605), "9.6");
  EXPECT_EQ(formatPgDbVersion(100000), "10.0");
  EXPECT_EQ(formatPgDbVersion(140005), "14.5");

  auto db = DB::Open("postgres", [] { return Result<std::unique_ptr<internal::DriverConn>>(Unexpected(errors::New("unused"))); });
  zqlog::testing::DefaultLoggerCapture log;
  auto version = [](int64_t n) { return [n](DB&) -> Result<int64_t> { return n; }; };
  struct Case {
    int64_t version;
    std::string error;  // empty: accepted
  } cases[] = {
      {130000, ""},
      {150004, ""},
      {120017, "unsupported Postgres version 12.17: Orvane Halyard requires at least 13.0"},
      {100000, "unsupported Postgres version 10.0: Orvane Halyard requires at least 13.0"},
      {90605, "unsupported Postgres version 9.6: Orvane Halyard requires at least 13.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Status st = verifyPgDbVersion(*db, version(c.version));
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(errors::Is(st.error(), ErrUnsupportedPostgresVersion));
    EXPECT_EQ(st.error().Message(), c.error);
  }
  EXPECT_EQ(log.Text(), "");
  Status failed = verifyPgDbVersion(*db, [](DB&) -> Result<int64_t> { return Unexpected(errors::New("no version")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no version");
}

class SqliteOpenTest : public testing::BackendTest {
 protected:
  void batchedLogMatchesPlain(const char* synchronous);
};

TEST_P(SqliteOpenTest, DatabaseFilesAreOwnerOnlyWhateverTheMask) {
  mode_t before = ::umask(0);
  auto db = OpenDB();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(::umask(before), 0u);  // the open put the mask back
  struct stat st {};
  ASSERT_EQ(::stat(options_.SQLite.DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(RegisterSqliteCustom());  // the open registered the driver

  // A failed open restores the mask as well.
  options_.SQLite.Dir = options_.SQLite.DbPath();  // a file, not a directory
  ::umask(022);
  auto failed = createDbConn(options_, Provider(), CoreDB);
  ASSERT_FALSE(failed);
  EXPECT_EQ(::umask(before), 022u);
}

TEST_P(SqliteOpenTest, DirectoryWithURIMarksOpensExactlyTheNamedFiles) {
  options_.SQLite.Dir = TempDir() + "/a?b#c%41d";
  std::filesystem::create_directories(options_.SQLite.Dir);
  auto params = internal::ParseSqliteURI(sqliteDBURI(options_.SQLite, options_.SQLite.DbPath()));
  ASSERT_TRUE(params) << params.error().Message();
  EXPECT_EQ(params->path, options_.SQLite.DbPath());
  EXPECT_EQ(params->txlock, "immediate");
  EXPECT_EQ(params->busyTimeoutMs, 5000);
  EXPECT_TRUE(params->foreignKeys);

  ASSERT_NE(OpenStore(), nullptr);
  auto instrumentation = CreateInstrumentationStore(Provider(), options_);
  ASSERT_TRUE(instrumentation) << instrumentation.error().Message();
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(options_.SQLite.Dir)) files.insert(e.path().string());
  EXPECT_EQ(files, (std::set<std::string>{options_.SQLite.DbPath(), options_.SQLite.InstrumentationDbPath()}));
  EXPECT_FALSE(std::filesystem::exists(TempDir() + "/a"));
}

// With the write-ahead log, every connection of the usage database commits
// without a sync; the core database, and a usage database with the rollback
// journal (where skipping it risks the file), keep the full level.
TEST_P(SqliteOpenTest, UsageDatabaseAloneSkipsTheSyncPerCommit) {
  auto level = [](auto& runner) -> int64_t {
    auto rows = runner.Query("PRAGMA synchronous", {});
    if (!rows) return -1;
    auto any = rows->Next();
    int64_t n = -1;
    if (!any || !*any || !rows->Scan(n)) return -1;
    return n;
  };
  for (bool wal : {true, false}) {
    SCOPED_TRACE(wal);
    options_.SQLite.WriteAheadLogging = wal;
    auto core = createDbConn(options_, Provider(), CoreDB);
    auto usage = createDbConn(options_, Provider(), InstrumentationDB);
    ASSERT_TRUE(core && usage);
    auto a = (*usage)->Pin();
    auto b = (*usage)->Pin();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(level(**a), wal ? 1 : 2);  // NORMAL, FULL
    EXPECT_EQ(level(**b), wal ? 1 : 2);
    EXPECT_EQ(level(**core), 2);
    (*a)->Close();
    (*b)->Close();
    (void)(*usage)->Close();
    (void)(*core)->Close();
  }
}

// A usage database's checkpoints run on a thread of their own, started by
// the commit that fills the log; the log still starts over once they are
// done, a log that outgrows the thread is checkpointed by the writer, and
// the thread ends with the last connection, which removes the log.
TEST_P(SqliteOpenTest, LogCheckpointsRunAsideAndTheLogStaysBounded) {
  internal::SqliteParams params = asideLogParams(Sprintf("%s/aside.db", TempDir()));
  const std::string wal = params.path + "-wal";
  auto checkpointers = [] {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "halyard-ckpt";
    }
    return n;
  };
  // The log header's checkpoint sequence: one more at each start over.
  auto starts = [&] {
    std::ifstream f(wal, std::ios::binary);
    unsigned char h[16] = {};
    f.read(reinterpret_cast<char*>(h), sizeof h);
    return (uint32_t{h[12]} << 24) | (uint32_t{h[13]} << 16) | (uint32_t{h[14]} << 8) | h[15];
  };
  // A joined thread's task can outlive the join by a moment.
  auto settled = [&](int want) {
    for (int i = 0; i < 200 && checkpointers() != want; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return checkpointers();
  };
  const int before = settled(0);
  int64_t rows = 0;
  {
    auto conn = internal::OpenSqliteConn(params);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto insert = [&](int n) {
      // A row of 3,000 bytes takes a page of its own.
      ASSERT_TRUE((*conn)->ExecScript(Sprintf(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
          "INSERT INTO t SELECT randomblob(3000) FROM n;", n)));
      rows += n;
    };
    ASSERT_TRUE((*conn)->ExecScript("CREATE TABLE t (b BLOB);"));
    insert(10);
    EXPECT_EQ(checkpointers(), before);
    const uint32_t first = starts();
    insert(1100);
    EXPECT_EQ(checkpointers(), before + 1);
    bool restarted = false;
    for (int i = 0; i < 500 && !restarted; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      insert(1);
      restarted = starts() != first;
    }
    EXPECT_TRUE(restarted);

    // Back to back, faster than the thread's syncs: 22,000 pages written,
    // the log holds far fewer.
    for (int i = 0; i < 20; i++) insert(1100);
    EXPECT_LT(std::filesystem::file_size(wal), 12000u * 4096u);

    auto reader = internal::OpenSqliteConn(params);
    ASSERT_TRUE(reader) << reader.error().Message();
    auto counted = (*reader)->Query("SELECT count(*) FROM t", {}, nullptr);
    ASSERT_TRUE(counted) << counted.error().Message();
    std::vector<SqlValue> row;
    ASSERT_TRUE((*counted)->Next(row).value_or(false));
    EXPECT_EQ(row[0].AsInt(), rows);
  }
  params.checkpointAside.reset();
  EXPECT_EQ(settled(before), before);
  EXPECT_FALSE(std::filesystem::exists(wal));

  // The usage database's own: its close folds the log into the file while
  // the store still holds the checkpointer.
  options_.SQLite.WriteAheadLogging = true;
  auto usage = createDbConn(options_, Provider(), InstrumentationDB);
  ASSERT_TRUE(usage) << usage.error().Message();
  Status created = (*usage)->ExecScript(
      "CREATE TABLE t (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
      "INSERT INTO t SELECT randomblob(3000) FROM n;");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(checkpointers(), before + 1);
  const std::string usageLog = options_.SQLite.InstrumentationDbPath() + "-wal";
  ASSERT_TRUE(std::filesystem::exists(usageLog));
  ASSERT_TRUE((*usage)->Close());
  EXPECT_FALSE(std::filesystem::exists(usageLog));
}

// A pass asked for while another runs, when the last connection closes
// meanwhile, is dropped: run after the close, its read would make the log
// anew and hold it open.
TEST_P(SqliteOpenTest, APassAskedBeforeTheLastCloseLeavesNoLogBehind) {
  internal::SqliteParams params = asideLogParams(Sprintf("%s/late.db", TempDir()));
  const std::string wal = params.path + "-wal";
  {
    auto conn = internal::OpenSqliteConn(params);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto insert = [&](int n) {
      ASSERT_TRUE((*conn)->ExecScript(Sprintf(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
          "INSERT INTO t SELECT randomblob(3000) FROM n;", n)));
    };
    ASSERT_TRUE((*conn)->ExecScript("CREATE TABLE t (b BLOB);"));
    insert(3500);  // a long pass
    insert(300);   // asks for the next one while it runs
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(wal));
}

TEST_P(SqliteOpenTest, PoolKeepsItsLimits) {
  options_.Database.MaxOpenConnections = 2;
  auto db = OpenDB();
  ASSERT_NE(db, nullptr);
  auto c1 = db->Pin();
  auto c2 = db->Pin();
  ASSERT_TRUE(c1 && c2);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(db->Exec("SELECT 1", {}));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(db->Stats().OpenConnections, 2);
  (*c1)->Close();
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(db->Stats().WaitCount, 1);

  db->SetMaxIdleConns(0);
  (*c2)->Close();
  ASSERT_TRUE(db->Exec("SELECT 1", {}));
  EXPECT_EQ(db->Stats().OpenConnections, 0);
  EXPECT_EQ(db->Stats().Idle, 0);

  db->SetMaxIdleConns(5);
  db->SetConnMaxLifetime(std::chrono::milliseconds(50));
  ASSERT_TRUE(db->Exec("SELECT 1", {}));
  EXPECT_EQ(db->Stats().Idle, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  ASSERT_TRUE(db->Exec("SELECT 1", {}));
  EXPECT_EQ(db->Stats().MaxLifetimeClosed, 1);
}

// A connection given back while someone waits for one goes to them, even
// with no room in the idle list: closing it would have the waiter open a
// new one.
TEST_P(SqliteOpenTest, AWaitingAcquireTakesTheReturnedConnection) {
  options_.Database.MaxOpenConnections = 2;
  auto db = OpenDB();
  ASSERT_NE(db, nullptr);
  db->SetMaxIdleConns(0);
  auto c1 = db->Pin();
  auto c2 = db->Pin();
  ASSERT_TRUE(c1 && c2);
  const int64_t closed = db->Stats().MaxIdleClosed;
  std::thread waiter([&] { EXPECT_TRUE(db->Exec("SELECT 1", {})); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*c1)->Close();
  waiter.join();
  // Closed once, when the waiter gave it back with nobody waiting.
  EXPECT_EQ(db->Stats().MaxIdleClosed - closed, 1);
  EXPECT_EQ(db->Stats().OpenConnections, 1);
  (*c2)->Close();
  EXPECT_EQ(db->Stats().MaxIdleClosed - closed, 2);
}

TEST_P(SqliteOpenTest, ReturnedConnectionsCloseUnderTheirFirstReason) {
  struct Case {
    const char* name;
    int maxIdle;
    bool expire;
    bool discard;
    int64_t idleClosed;
    int64_t lifetimeClosed;
  } cases[] = {
      {"kept", 5, false, false, 0, 0},
      {"idle list full", 0, false, false, 1, 0},
      {"expired with room", 5, true, false, 0, 1},
      {"expired and idle list full", 0, true, false, 0, 1},
      {"discarded and idle list full", 0, false, true, 0, 0},
      {"discarded and expired", 5, true, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = OpenDB();
    ASSERT_NE(db, nullptr);
    db->SetMaxIdleConns(c.maxIdle);
    db->SetConnMaxLifetime(c.expire ? Duration(std::chrono::milliseconds(30)) : Duration());
    auto conn = db->Pin();
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->Exec("SELECT 1", {}));
    PoolStats before = db->Stats();
    if (c.expire) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    if (c.discard) {
      (*conn)->Discard();
    } else {
      (*conn)->Close();
    }
    PoolStats after = db->Stats();
    EXPECT_EQ(after.MaxIdleClosed - before.MaxIdleClosed, c.idleClosed);
    EXPECT_EQ(after.MaxLifetimeClosed - before.MaxLifetimeClosed, c.lifetimeClosed);
    bool kept = c.idleClosed + c.lifetimeClosed == 0 && !c.discard;
    EXPECT_EQ(after.Idle - before.Idle, kept ? 1 : 0);
    ASSERT_TRUE(db->Close());
  }
}

TEST_P(SqliteOpenTest, GeneratedUUIDsAreRandomVersion4OnEveryConnection) {
  auto exec = OpenExecutor();
  ASSERT_NE(exec, nullptr);
  exec->SqlDB()->SetMaxIdleConns(0);  // every statement gets a new connection
  std::set<std::string> seen;
  for (int i = 0; i < 3; i++) {
    Bytes b;
    ASSERT_TRUE(exec->Get(b, "SELECT halyard_generate_uuid_v4()"));
    ASSERT_EQ(b.data.size(), 16u);
    EXPECT_EQ(static_cast<uint8_t>(b.data[6]) >> 4, 4);
    EXPECT_EQ(static_cast<uint8_t>(b.data[8]) >> 6, 2);
    seen.insert(b.data);
  }
  EXPECT_EQ(seen.size(), 3u);
}

// Texts come back as UTF-8 whatever encoding the file was made with
// (another program may have made it UTF-16), empty texts as empty rather
// than NULL, and times stored as text are still read as times.
TEST_P(SqliteOpenTest, TextsReadTheSameInEveryFileEncoding) {
  const std::string long_text(300, 'x');
  const TimePoint when = TimePoint(std::chrono::seconds(1709647629));
  int n = 0;
  for (const char* encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
    SCOPED_TRACE(encoding);
    internal::SqliteParams params;
    params.path = Sprintf("%s/encoding%d.db", TempDir(), n++);
    {
      auto maker = internal::OpenSqliteConn(params);
      ASSERT_TRUE(maker) << maker.error().Message();
      ASSERT_TRUE((*maker)->ExecScript(Sprintf("PRAGMA encoding = '%s'; CREATE TABLE t (id INTEGER, s TEXT, at "
                                               "DATETIME); INSERT INTO t VALUES (1, '', '2024-03-05 14:07:09'), "
                                               "(2, 'grüße ✓', NULL), (3, '%s', NULL);",
                                               encoding, long_text)));
    }
    auto conn = internal::OpenSqliteConn(params);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto rows = (*conn)->Query("SELECT s, at FROM t ORDER BY id", {}, nullptr);
    ASSERT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> texts;
    std::vector<SqlValue> row;
    for (;;) {
      auto more = (*rows)->Next(row);
      ASSERT_TRUE(more) << more.error().Message();
      if (!*more) break;
      ASSERT_EQ(row[0].kind(), SqlValue::Kind::Text);
      texts.push_back(row[0].AsText());
      if (texts.size() == 1) {
        ASSERT_EQ(row[1].kind(), SqlValue::Kind::Time);
        EXPECT_EQ(row[1].AsTime(), when);
      }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"", "grüße ✓", long_text}));
  }
}

TEST(TimeText, StoredTimesArePaddedAndTheirFractionTrimmed) {
  using namespace std::chrono;
  const TimePoint base = sys_days{year{2024} / 3 / 5} + 14h + 7min + 9s;
  struct Case {
    TimePoint t;
    int offset;
    std::string sqlite, pg;
  } cases[] = {
      {base, 0, "2024-03-05 14:07:09", "2024-03-05 14:07:09+00:00"},
      {base + 1ns, 0, "2024-03-05 14:07:09.000000001", "2024-03-05 14:07:09.000000001+00:00"},
      {base + 120ms, 0, "2024-03-05 14:07:09.12", "2024-03-05 14:07:09.12+00:00"},
      {base + 10h, -19800, "2024-03-05 18:37:09", "2024-03-05 18:37:09-05:30"},
      {sys_days{year{1970} / 1 / 1}, 3600, "1970-01-01 01:00:00", "1970-01-01 01:00:00+01:00"},
      // The same instants again right after each other in other zones and
      // before 1970: the text of the second before must not be reused.
      {base + 120ms, 0, "2024-03-05 14:07:09.12", "2024-03-05 14:07:09.12+00:00"},
      {base + 120ms, 3600, "2024-03-05 15:07:09.12", "2024-03-05 15:07:09.12+01:00"},
      {sys_days{year{1970} / 1 / 1} - 500ms, 0, "1969-12-31 23:59:59.5", "1969-12-31 23:59:59.5+00:00"},
      {sys_days{year{1970} / 1 / 1} - 1s, 0, "1969-12-31 23:59:59", "1969-12-31 23:59:59+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sqlite);
    // The offset shifts the wall clock; only the PostgreSQL form names it.
    EXPECT_EQ(FormatSqliteTime(c.t, c.offset), c.sqlite);
    char buf[kSqliteTimeBuffer];
    EXPECT_EQ(FormatSqliteTime(c.t, c.offset, buf), c.sqlite);
    EXPECT_EQ(FormatPgTime(c.t, c.offset), c.pg);
  }
}

// Times repeated within a row, across rows or beside texts that are no
// time each read as their own column's value.
TEST_P(SqliteOpenTest, RepeatedTimesReadAsEachColumnHoldsThem) {
  internal::SqliteParams params;
  params.path = Sprintf("%s/times.db", TempDir());
  auto conn = internal::OpenSqliteConn(params);
  ASSERT_TRUE(conn) << conn.error().Message();
  const std::string a = "2024-03-05 14:07:09.25", b = "2024-03-05 14:07:09.5", c = "2024-03-05 14:07:09",
                    d = "2024-03-06 14:07:09";
  ASSERT_TRUE((*conn)->ExecScript(Sprintf(
      "CREATE TABLE t (id INTEGER, x DATETIME, y DATETIME, z DATETIME); INSERT INTO t VALUES "
      "(1, '%s', '%s', '%s'), (2, '%s', '%s', '%s'), (3, 'soon', 'soon', '%s'), (4, '%s', NULL, '%s');",
      a, a, b, c, d, c, a, c, c)));
  auto rows = (*conn)->Query("SELECT x, y, z FROM t ORDER BY id", {}, nullptr);
  ASSERT_TRUE(rows) << rows.error().Message();
  auto text = [](const SqlValue& v) {
    if (v.kind() == SqlValue::Kind::Time) return FormatSqliteTime(v.AsTime());
    if (v.kind() == SqlValue::Kind::Text) return "text " + v.AsText();
    return std::string(v.IsNull() ? "null" : "other");
  };
  std::vector<std::vector<std::string>> got;
  std::vector<SqlValue> row;
  for (;;) {
    auto more = (*rows)->Next(row);
    ASSERT_TRUE(more) << more.error().Message();
    if (!*more) break;
    got.push_back({text(row[0]), text(row[1]), text(row[2])});
  }
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                     {a, a, b}, {c, d, c}, {"text soon", "text soon", a}, {c, "null", c}}));
}

// One cached statement run again and again: each run stores its own
// values, whatever the parameters held the run before, and the times of
// one run stay apart.
TEST_P(SqliteOpenTest, CachedStatementStoresEachRunsValues) {
  using namespace std::chrono_literals;
  internal::SqliteParams params;
  params.path = Sprintf("%s/rebind.db", TempDir());
  auto conn = internal::OpenSqliteConn(params);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->ExecScript("CREATE TABLE t (seq INTEGER, a, x DATETIME, y DATETIME);"));
  const TimePoint t0 = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 14h + 7min + 9s;
  struct Case {
    SqlValue a, x, y;
    std::string want;  // a, x, y as stored
  } cases[] = {
      {SqlValue::Int(1), SqlValue::Time(t0), SqlValue::Time(t0 + 250ms),
       "1|2024-03-05 14:07:09|2024-03-05 14:07:09.25"},
      {SqlValue::Int(1), SqlValue::Time(t0 + 1s), SqlValue::Time(t0 + 2s),
       "1|2024-03-05 14:07:10|2024-03-05 14:07:11"},
      {SqlValue::Null(), SqlValue::Null(), SqlValue::Time(t0), "null|null|2024-03-05 14:07:09"},
      {SqlValue::Null(), SqlValue::Time(t0), SqlValue::Null(), "null|2024-03-05 14:07:09|null"},
      {SqlValue::Int(2), SqlValue::Null(), SqlValue::Null(), "2|null|null"},
      {SqlValue::Text("two"), SqlValue::Null(), SqlValue::Null(), "two|null|null"},
      {SqlValue::Int(2), SqlValue::Null(), SqlValue::Null(), "2|null|null"},
      {SqlValue::Bool(true), SqlValue::Null(), SqlValue::Null(), "1|null|null"},
      {SqlValue::Int(0), SqlValue::Null(), SqlValue::Null(), "0|null|null"},
      {SqlValue::Null(), SqlValue::Null(), SqlValue::Null(), "null|null|null"},
  };
  constexpr std::string_view insert = "INSERT INTO t (seq, a, x, y) VALUES (?, ?, ?, ?)";
  int64_t seq = 0;
  for (const Case& c : cases) {
    std::vector<SqlValue> args{SqlValue::Int(++seq), c.a, c.x, c.y};
    ASSERT_TRUE((*conn)->Exec(insert, args)) << c.want;
    // A run that fails to bind leaves the next run's values intact.
    std::vector<SqlValue> bad{SqlValue::Int(-1), SqlValue::Int(7), SqlValue::List({SqlValue::Int(1)}), SqlValue::Null()};
    EXPECT_FALSE((*conn)->Exec(insert, bad));
  }
  auto rows = (*conn)->Query("SELECT a, x, y FROM t ORDER BY seq", {}, nullptr);
  ASSERT_TRUE(rows) << rows.error().Message();
  auto text = [](const SqlValue& v) -> std::string {
    switch (v.kind()) {
      case SqlValue::Kind::Null: return "null";
      case SqlValue::Kind::Int: return std::to_string(v.AsInt());
      case SqlValue::Kind::Time: return FormatSqliteTime(v.AsTime());
      default: return v.AsText();
    }
  };
  std::vector<std::string> got;
  std::vector<SqlValue> row;
  for (;;) {
    auto more = (*rows)->Next(row);
    ASSERT_TRUE(more) << more.error().Message();
    if (!*more) break;
    got.push_back(text(row[0]) + "|" + text(row[1]) + "|" + text(row[2]));
  }
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.want);
  EXPECT_EQ(got, want);
}

// Arguments refilled in place run after run, as the hit writers keep
// theirs: a text at the same address stores what it holds now, whether its
// bytes changed, it became a blob or it stayed the same; and a result read
// after its arguments change holds the values it was run with.
TEST_P(SqliteOpenTest, ArgumentsRefilledInPlaceStoreWhatTheyHoldNow) {
  internal::SqliteParams params;
  params.path = Sprintf("%s/inplace.db", TempDir());
  auto conn = internal::OpenSqliteConn(params);
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE((*conn)->ExecScript("CREATE TABLE t (seq INTEGER, a);"));
  const std::string lower = "abcdefghijklmnopqrstuvwxyz", upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  struct Step {
    std::string bytes;
    bool blob;
  } steps[] = {{lower, false}, {lower, false}, {upper, false}, {upper, true}, {upper, true},
               {lower, true},  {lower, false}, {"abc", false}, {lower, false}};
  constexpr std::string_view insert = "INSERT INTO t (seq, a) VALUES (?, ?)";
  std::vector<SqlValue> args(2);
  std::vector<std::string> want;
  int64_t seq = 0;
  for (const Step& s : steps) {
    args[0].SetInt(++seq);
    if (s.blob) {
      args[1].SetBlobInPlace().assign(s.bytes);
    } else {
      args[1].SetText(s.bytes);
    }
    ASSERT_TRUE((*conn)->Exec(insert, args)) << s.bytes;
    want.push_back((s.blob ? "blob " : "text ") + s.bytes);
  }
  auto rows = (*conn)->Query("SELECT typeof(a) || ' ' || CAST(a AS TEXT) FROM t ORDER BY seq", {}, nullptr);
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> got;
  std::vector<SqlValue> row;
  for (;;) {
    auto more = (*rows)->Next(row);
    ASSERT_TRUE(more) << more.error().Message();
    if (!*more) break;
    got.push_back(row[0].AsText());
  }
  EXPECT_EQ(got, want);

  // The same statement run to its end and then read later.
  constexpr std::string_view echo = "SELECT ?";
  args.resize(1);
  args[0].SetText(lower);
  ASSERT_TRUE((*conn)->Exec(echo, args));
  auto echoed = (*conn)->Query(echo, args, nullptr);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  args[0].SetText(upper);
  auto more = (*echoed)->Next(row);
  ASSERT_TRUE(more && *more);
  EXPECT_EQ(row[0].AsText(), lower);
}

// The pool, the file mode and the SQL function are SQLite's or the same for
// both databases.
// Two connections to one file; the holder takes the write lock for a while,
// once or again and again, and the waiter wants it meanwhile.
TEST_P(SqliteOpenTest, WritersWaitForTheLockUpToTheBusyTimeout) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  struct Case {
    std::string name;
    std::chrono::milliseconds hold;        // each time the holder has the lock
    std::chrono::microseconds gap;         // between its transactions
    std::chrono::milliseconds holdFor;     // how long it keeps taking it
    std::chrono::milliseconds busyTimeout;  // the waiter's
    int transactions;                      // the waiter runs, one after the other
    bool wantOk;
  } cases[] = {
      {"held once for less than the timeout", 300ms, 0us, 300ms, 2000ms, 1, true},
      // Each hold is short, but the lock is free only for moments: every
      // one of the waiter's transactions finds one within the timeout. The
      // waiter looks every 5 to 10 ms at random, so a moment much shorter
      // than a millisecond is missed for a whole second now and then.
      {"taken again and again for longer than the timeout", 5ms, 1000us, 3000ms, 1000ms, 10, true},
      {"held once for longer than the timeout", 2000ms, 0us, 2000ms, 500ms, 1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::SqliteParams params;
    params.path = Sprintf("%s/lock%d.db", TempDir(), n++);
    params.txlock = "immediate";
    params.journal = "WAL";
    params.busyTimeoutMs = 5000;
    auto holder = internal::OpenSqliteConn(params);
    ASSERT_TRUE(holder) << holder.error().Message();
    ASSERT_TRUE((*holder)->ExecScript("CREATE TABLE t (who TEXT);"));
    params.busyTimeoutMs = static_cast<int>(c.busyTimeout.count());
    auto waiter = internal::OpenSqliteConn(params);
    ASSERT_TRUE(waiter) << waiter.error().Message();

    std::atomic<bool> locked{false};
    std::thread hold([&] {
      const auto until = Clock::now() + c.holdFor;
      const SqlValue who = SqlValue::Text("holder");
      while (Clock::now() < until) {
        ASSERT_TRUE((*holder)->Begin());
        ASSERT_TRUE((*holder)->Exec("INSERT INTO t VALUES (?)", std::span(&who, 1)));
        locked = true;
        std::this_thread::sleep_for(c.hold);
        ASSERT_TRUE((*holder)->Commit());
        std::this_thread::sleep_for(c.gap);
      }
    });
    while (!locked) std::this_thread::sleep_for(1ms);
    auto transaction = [&]() -> Status {
      const SqlValue who = SqlValue::Text("waiter");
      HY_TRY((*waiter)->Begin());
      HY_TRY((*waiter)->Exec("INSERT INTO t VALUES (?)", std::span(&who, 1)));
      return (*waiter)->Commit();
    };
    Status got = Ok();
    const auto start = Clock::now();
    for (int i = 0; i < c.transactions && got; i++) got = transaction();
    const auto waited = Clock::now() - start;
    hold.join();
    if (c.wantOk) {
      EXPECT_TRUE(got) << got.error().Message();
      EXPECT_GE(waited, c.transactions == 1 ? c.hold - 50ms : 0ms);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_GE(waited, c.busyTimeout);
    EXPECT_LT(waited, c.holdFor);
    const auto* busy = errors::As<SqliteError>(got.error());
    ASSERT_NE(busy, nullptr) << got.error().Message();
    EXPECT_EQ(busy->Code, 5);
    EXPECT_THAT(got.error().Message(), ::testing::MatchesRegex("gave up waiting for a lock on the database after "
                                                                "[0-9.]+m?s \\(busy timeout 500ms\\): database is locked"));
  }
}

// Servers started together on a new file each switch it to WAL on open;
// the switch can be refused as busy without the library waiting, and an
// open that gave up then failed the server's start.
TEST_P(SqliteOpenTest, ConnectionsOpenedTogetherOnANewFileWaitForTheJournalSwitch) {
  internal::SqliteParams params;
  params.txlock = "immediate";
  params.journal = "WAL";
  params.busyTimeoutMs = 5000;
  for (int round = 0; round < 40; round++) {
    params.path = Sprintf("%s/together%d.db", TempDir(), round);
    std::vector<std::string> failures(3);
    std::vector<std::thread> openers;
    for (size_t i = 0; i < failures.size(); i++) {
      openers.emplace_back([&, i] {
        auto conn = internal::OpenSqliteConn(params);
        if (!conn) failures[i] = conn.error().Message();
        else if (Status s = (*conn)->ExecScript(Sprintf("CREATE TABLE IF NOT EXISTS t%d (x INT);", i)); !s) {
          failures[i] = s.error().Message();
        }
      });
    }
    for (auto& t : openers) t.join();
    for (const std::string& f : failures) ASSERT_EQ(f, "") << "round " << round;
  }
}

// The usage database's log frames are written a transaction at a time: what
// the files hold once a commit returns is what the library alone writes.
// Two files take the same transactions, one through the batched log and one
// not; after each commit a copy of each file and its log (no shared index:
// the copy recovers from the log alone, as after a crash) folds into a
// database of the same bytes, and a reader of the live file sees the commit.
// The transactions spill pages to the log before their commit, rewrite
// frames of their own, roll back and reuse the rolled back frames' place.
// Both with and without a sync per commit.
TEST_P(SqliteOpenTest, BatchedLogLeavesTheFilesAsTheLibraryWritesThem) {
  for (const char* synchronous : {"NORMAL", "FULL"}) {
    SCOPED_TRACE(synchronous);
    batchedLogMatchesPlain(synchronous);
  }
}

void SqliteOpenTest::batchedLogMatchesPlain(const char* synchronous) {
  for (const char* file : {"batched", "plain", "batched-copy", "plain-copy"}) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(Sprintf("%s/%s.db%s", TempDir(), file, suffix));
    }
  }
  auto open = [&](const std::string& name, bool batched) {
    internal::SqliteParams p;
    p.path = Sprintf("%s/%s.db", TempDir(), name);
    p.journal = "WAL";
    p.synchronous = synchronous;
    p.batchedLog = batched;
    auto conn = internal::OpenSqliteConn(p);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  };
  auto count = [](internal::DriverConn& c, std::string_view sql) -> int64_t {
    auto rows = c.Query(sql, {}, nullptr);
    if (!rows) return -1;
    std::vector<SqlValue> row;
    return (*rows)->Next(row).value_or(false) ? row[0].AsInt() : -1;
  };
  auto bytes = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // The database a copy of path and its log recovers to, as bytes.
  auto recovered = [&](const std::string& path, const std::string& copy) {
    std::filesystem::remove(copy);
    std::filesystem::remove(copy + "-wal");
    std::filesystem::remove(copy + "-shm");
    std::filesystem::copy_file(path, copy);
    if (std::filesystem::exists(path + "-wal")) std::filesystem::copy_file(path + "-wal", copy + "-wal");
    {
      internal::SqliteParams p;
      p.path = copy;
      auto c = internal::OpenSqliteConn(p);
      if (!c) return std::string("open failed: ") + c.error().Message();
      if (Status s = (*c)->ExecScript("PRAGMA wal_checkpoint(TRUNCATE);"); !s) return s.error().Message();
    }
    return bytes(copy);
  };
  auto batched = open("batched", true);
  auto plain = open("plain", false);
  ASSERT_TRUE(batched && plain);
  auto reader = open("batched", false);
  ASSERT_TRUE(reader);

  const std::string fill = "printf('%%0*d', 3000, i)";
  const std::vector<std::string> steps = {
      "PRAGMA cache_size = 20; CREATE TABLE t (i INTEGER PRIMARY KEY, b BLOB);",
      "INSERT INTO t VALUES (1, 'one');",
      "INSERT INTO t VALUES (2, 'two');",
      Sprintf("WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
              "INSERT INTO t SELECT i, %s FROM n;", fill),
      Sprintf("BEGIN; WITH RECURSIVE n(i) AS (SELECT 301 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
              "INSERT INTO t SELECT i, %s FROM n; UPDATE t SET b = 'rewritten' WHERE i < 20 OR i > 390; COMMIT;", fill),
      Sprintf("BEGIN; WITH RECURSIVE n(i) AS (SELECT 401 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
              "INSERT INTO t SELECT i, %s FROM n; ROLLBACK;", fill),
      "INSERT INTO t VALUES (401, 'after the rollback');",
      "DELETE FROM t WHERE i % 3 = 0;",
  };
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(steps[i]);
    ASSERT_TRUE(batched->ExecScript(steps[i]));
    ASSERT_TRUE(plain->ExecScript(steps[i]));
    const int64_t rows = count(*plain, "SELECT count(*) FROM t");
    EXPECT_EQ(count(*reader, "SELECT count(*) FROM t"), rows);
    const std::string want = recovered(Sprintf("%s/plain.db", TempDir()), Sprintf("%s/plain-copy.db", TempDir()));
    EXPECT_GT(want.size(), 4096u);
    EXPECT_TRUE(want == recovered(Sprintf("%s/batched.db", TempDir()), Sprintf("%s/batched-copy.db", TempDir())));
  }
  reader.reset();
  batched.reset();
  plain.reset();
  EXPECT_TRUE(bytes(Sprintf("%s/plain.db", TempDir())) == bytes(Sprintf("%s/batched.db", TempDir())));
  EXPECT_FALSE(std::filesystem::exists(Sprintf("%s/batched.db-wal", TempDir())));
}

// Frames a transaction spilled to the log and then rolled back are never
// written: another connection may have committed its own frames in their
// place since.
TEST_P(SqliteOpenTest, BatchedLogDropsTheFramesOfARollback) {
  const std::string path = TempDir() + "/rolled.db";
  auto open = [&]() {
    internal::SqliteParams p;
    p.path = path;
    p.journal = "WAL";
    p.synchronous = "NORMAL";
    p.batchedLog = true;
    auto conn = internal::OpenSqliteConn(p);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? std::move(*conn) : nullptr;
  };
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  // Nothing committed is left in the log, so that the rollback reads none
  // of it back.
  ASSERT_TRUE(first->ExecScript(
      "PRAGMA cache_size = 10; CREATE TABLE t (i INTEGER PRIMARY KEY, b BLOB); PRAGMA wal_checkpoint(TRUNCATE);"));
  ASSERT_TRUE(first->ExecScript(
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
      "INSERT INTO t SELECT i, randomblob(3000) FROM n; ROLLBACK;"));
  ASSERT_TRUE(second->ExecScript(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
      "INSERT INTO t SELECT i, zeroblob(3000) FROM n;"));
  auto one = [](internal::DriverConn& c, std::string_view sql) -> std::string {
    auto rows = c.Query(sql, {}, nullptr);
    if (!rows) return "error: " + rows.error().Message();
    std::vector<SqlValue> row;
    if (!(*rows)->Next(row).value_or(false)) return "no row";
    return row[0].kind() == SqlValue::Kind::Int ? std::to_string(row[0].AsInt()) : std::string(row[0].AsText());
  };
  // The first connection reads the log again, then closes.
  EXPECT_EQ(one(*first, "SELECT count(*) FROM t"), "100");
  first.reset();
  // A new connection reads every page from the files.
  auto fresh = open();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(one(*fresh, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(one(*fresh, "SELECT count(*) FROM t WHERE b = zeroblob(3000)"), "100");
}

HALYARD_INSTANTIATE_SQLITE_ONLY(SqliteOpenTest);

class PostgresOnlyConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testing::FreshPostgresURL();
    ASSERT_FALSE(url_.empty());
    options_.Database.Provider = "Postgres";
    options_.Postgres.URL = url_;
  }
  std::string url_;
  StoreOptions options_;
};

TEST_F(PostgresOnlyConnectionTest, SearchPathSchemasMustExist) {
  options_.Postgres.URL = url_ + "&options=-csearch_path%3Dapp%2C%5C%20public";
  auto missing = createDbConn(options_, "postgres", CoreDB);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "schema 'app' does not exist");

  options_.Postgres.URL = url_;
  auto db = createDbConn(options_, "postgres", CoreDB);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE((*db)->ExecScript("CREATE SCHEMA app"));
  options_.Postgres.URL = url_ + "&options=-csearch_path%3Dapp%2C%5C%20public";
  auto ok = createDbConn(options_, "postgres", CoreDB);
  ASSERT_TRUE(ok) << ok.error().Message();
  // The session runs in UTC with the search path of the option.
  auto exec = NewBaseConn(*ok);
  std::string zone, path;
  ASSERT_TRUE(exec->Get(zone, "SHOW timezone"));
  ASSERT_TRUE(exec->Get(path, "SHOW search_path"));
  EXPECT_EQ(zone, "UTC");
  EXPECT_EQ(path, "app, public");

  // Written with a blank after -c the value is not inspected.
  options_.Postgres.URL = url_ + "&options=-c%20search_path%3Dnowhere";
  EXPECT_TRUE(createDbConn(options_, "postgres", CoreDB));
}

class FixedToken final : public TokenSource {
 public:
  explicit FixedToken(Result<AccessToken> t) : token_(std::move(t)) {}
  Result<AccessToken> Token() override {
    calls++;
    return token_;
  }
  std::atomic<int> calls{0};

 private:
  Result<AccessToken> token_;
};

TEST_F(PostgresOnlyConnectionTest, TokenPasswordReachesEveryNewConnection) {
  auto cluster = testing::PgCluster::Shared();
  ASSERT_TRUE(cluster);
  ASSERT_TRUE((*cluster)->EnsurePasswordRole("tok-1"));
  std::string db = url_.substr(url_.rfind('/') + 1);
  options_.Postgres.URL = Sprintf("postgres://%s@127.0.0.1:%d/%s", testing::kPasswordRole, (*cluster)->Port(), db);
  auto expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto source = std::make_shared<FixedToken>(AccessToken{"tok-1", expiry});
  options_.Postgres.AzureTokenSource = NewReuseTokenSource(source);
  options_.Database.MaxIdleConnections = 0;  // every statement connects anew
  auto opened = createDbConn(options_, "postgres", CoreDB);
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_TRUE((*opened)->Exec("SELECT 1", {}));
  EXPECT_EQ(source->calls.load(), 1);  // reused until it expires

  options_.Postgres.AzureTokenSource = std::make_shared<FixedToken>(AccessToken{"wrong", expiry});
  auto refused = createDbConn(options_, "postgres", CoreDB);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("password authentication failed"));
  EXPECT_FALSE(IsPostgresErrTransient(refused.error()));

  options_.Postgres.AzureTokenSource =
      std::make_shared<FixedToken>(Unexpected(errors::New("identity provider unreachable")));
  auto failed = createDbConn(options_, "postgres", CoreDB);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Unable to acquire Azure credentials: identity provider unreachable");
}

// The columns "SELECT * FROM t" reads now, or -1 after a failure.
int WidthOfStar(Result<Rows> rows) {
  if (!rows) {
    ADD_FAILURE() << rows.error().Message();
    return -1;
  }
  if (!rows->Next().value_or(false)) return -1;
  return static_cast<int>(rows->Width());
}

TEST_F(PostgresOnlyConnectionTest, PreparedStatementsFollowSchemaChangesOfAnySession) {
  auto db = createDbConn(options_, "postgres", CoreDB);
  ASSERT_TRUE(db) << db.error().Message();
  (*db)->SetMaxOpenConns(1);
  auto exec = NewBaseConn(*db);
  ASSERT_TRUE(exec->Exec("CREATE TABLE t (a INT)"));
  ASSERT_TRUE(exec->Exec("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(WidthOfStar(exec->Query("SELECT * FROM t")), 1);
  EXPECT_EQ(WidthOfStar(exec->Query("SELECT * FROM t")), 1);
  int64_t prepared = 0;
  ASSERT_TRUE(exec->Get(prepared, "SELECT count(*) FROM pg_prepared_statements WHERE statement = 'SELECT * FROM t'"));
  EXPECT_EQ(prepared, 1);

  // This session, inside a transaction (an upgrade step).
  auto tx = (*db)->Begin();
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE((*tx)->Exec("ALTER TABLE t ADD COLUMN b TEXT DEFAULT 'x'", {}));
  EXPECT_EQ(WidthOfStar((*tx)->Query("SELECT * FROM t", {})), 2);
  ASSERT_TRUE((*tx)->Commit());

  // Another program's session: the server refuses the statement prepared
  // for two columns, and it is prepared again.
  PGconn* other = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  PGresult* altered = PQexec(other, "ALTER TABLE t ADD COLUMN c INT");
  EXPECT_EQ(PQresultStatus(altered), PGRES_COMMAND_OK) << PQerrorMessage(other);
  PQclear(altered);
  PQfinish(other);
  EXPECT_EQ(WidthOfStar(exec->Query("SELECT * FROM t")), 3);
  EXPECT_EQ(WidthOfStar(exec->Query("SELECT * FROM t")), 3);
}

struct NamedPair {
  int64_t A = 0;
  int64_t B = 0;
  static constexpr auto Fields() {
    return std::tuple{util::Column("A", &NamedPair::A, "a"), util::Column("B", &NamedPair::B, "b")};
  }
};

TEST_F(PostgresOnlyConnectionTest, PreparedStatementsOutliveMaintenanceAndTheLeastRecentlyUsedLeaveFirst) {
  auto db = createDbConn(options_, "postgres", CoreDB);
  ASSERT_TRUE(db) << db.error().Message();
  (*db)->SetMaxOpenConns(1);
  auto exec = NewBaseConn(*db);
  ASSERT_TRUE(exec->Exec("CREATE TABLE t (a INT)"));
  // The name a statement is prepared under on the session, "" for none.
  auto nameOf = [&](const std::string& text) {
    std::vector<std::string> names;
    EXPECT_TRUE(exec->Select(names, exec->Rebind("SELECT name FROM pg_prepared_statements WHERE statement = ?"), text));
    return names.empty() ? std::string() : names.front();
  };
  const std::string hot = "SELECT count(*) FROM t";
  int64_t v = 0;
  ASSERT_TRUE(exec->Get(v, hot));
  const std::string first = nameOf(hot);
  ASSERT_FALSE(first.empty());

  // Settings and maintenance, on this session and on another of the
  // process, change no table's shape.
  auto other = createDbConn(options_, "postgres", CoreDB);
  ASSERT_TRUE(other) << other.error().Message();
  auto elsewhere = NewBaseConn(*other);
  for (const char* sql : {"SET application_name = 'janitor'", "VACUUM t", "ANALYZE t", "CHECKPOINT", "RESET ALL"}) {
    SCOPED_TRACE(sql);
    ASSERT_TRUE(exec->Exec(sql));
    ASSERT_TRUE(elsewhere->Exec(sql));
    ASSERT_TRUE(exec->Get(v, hot));
    EXPECT_EQ(nameOf(hot), first);
  }

  // Past the cap the least recently used statements make room, one at a
  // time: the one used between the others keeps its name.
  for (int i = 0; i < 300; i++) {
    ASSERT_TRUE(exec->Get(v, Sprintf("SELECT count(*) + %d FROM t", i)));
    ASSERT_TRUE(exec->Get(v, hot));
  }
  EXPECT_EQ(nameOf(hot), first);
  EXPECT_EQ(nameOf("SELECT count(*) + 0 FROM t"), "");
  EXPECT_NE(nameOf("SELECT count(*) + 299 FROM t"), "");
  int64_t kept = 0;
  ASSERT_TRUE(exec->Get(kept, "SELECT count(*) FROM pg_prepared_statements"));
  EXPECT_EQ(kept, 256);

  // A definition still drops them.
  ASSERT_TRUE(elsewhere->Exec("ALTER TABLE t ADD COLUMN b INT"));
  ASSERT_TRUE(exec->Get(v, hot));
  EXPECT_NE(nameOf(hot), first);
}

TEST_F(PostgresOnlyConnectionTest, PreparedStatementsStayBoundedAndRightOnANewSession) {
  auto db = createDbConn(options_, "postgres", CoreDB);
  ASSERT_TRUE(db) << db.error().Message();
  (*db)->SetMaxOpenConns(1);
  auto exec = NewBaseConn(*db);
  // More texts than a session keeps: each still reads its own.
  for (int i = 0; i < 300; i++) {
    int64_t v = 0;
    ASSERT_TRUE(exec->Get(v, exec->Rebind(Sprintf("SELECT CAST(? AS BIGINT) + %d", i)), int64_t{1}));
    ASSERT_EQ(v, i + 1);
  }
  int64_t kept = 0;
  ASSERT_TRUE(exec->Get(kept, "SELECT count(*) FROM pg_prepared_statements"));
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 256);

  // Named parameters rebound in another order than their columns'.
  ASSERT_TRUE(exec->Exec("CREATE TABLE pairs (x BIGINT, y BIGINT)"));
  for (NamedPair p : {NamedPair{1, 2}, NamedPair{3, 4}}) {
    auto put = exec->NamedExec("INSERT INTO pairs (x, y) VALUES (:b, CAST(:a AS BIGINT) + :b)", p);
    ASSERT_TRUE(put) << put.error().Message();
  }
  std::vector<int64_t> sums;
  ASSERT_TRUE(exec->Select(sums, "SELECT x * 100 + y FROM pairs ORDER BY x"));
  EXPECT_EQ(sums, (std::vector<int64_t>{203, 407}));

  // The session ends under the pool: the next one prepares afresh.
  int64_t pid = 0;
  ASSERT_TRUE(exec->Get(pid, "SELECT pg_backend_pid()"));
  auto cluster = testing::PgCluster::Shared();
  ASSERT_TRUE(cluster);
  ASSERT_TRUE((*cluster)->Admin(Sprintf("SELECT pg_terminate_backend(%d)", pid)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The first statement may still meet the ended session, which then
  // leaves the pool.
  int64_t v = 0;
  const std::string sum = exec->Rebind("SELECT CAST(? AS BIGINT) + 7");
  if (Status first = exec->Get(v, sum, int64_t{5}); !first) {
    EXPECT_TRUE(IsPostgresErrTransient(first.error())) << first.error().Message();
    Status again = exec->Get(v, sum, int64_t{5});
    ASSERT_TRUE(again) << again.error().Message();
  }
  EXPECT_EQ(v, 12);
  int64_t now = 0;
  ASSERT_TRUE(exec->Get(now, "SELECT pg_backend_pid()"));
  EXPECT_NE(now, pid);
}

TEST_F(PostgresOnlyConnectionTest, TerminatedSessionIsTransientAndLeavesThePool) {
  auto db = createDbConn(options_, "postgres", CoreDB);
  ASSERT_TRUE(db) << db.error().Message();
  auto pinned = (*db)->Pin();
  ASSERT_TRUE(pinned);
  auto rows = (*pinned)->Query("SELECT pg_backend_pid()", {});
  ASSERT_TRUE(rows);
  ASSERT_TRUE(*rows->Next());
  int64_t pid = 0;
  ASSERT_TRUE(rows->Scan(pid));
  rows->Close();
  auto exec = NewBaseConn(*db);
  bool terminated = false;
  ASSERT_TRUE(exec->Get(terminated, exec->Rebind("SELECT pg_terminate_backend(?)"), pid));
  ASSERT_TRUE(terminated);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto r = (*pinned)->Exec("SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsPostgresErrTransient(r.error())) << r.error().Message();
  (*pinned)->Close();
  // The broken connection is not handed out again.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(exec->Exec("SELECT 1"));
}

}  // namespace
}  // namespace halyard::store
