/*
 * Gives a test its own database and the handles to it: SetUp fills options_ and provider_, and the
 * Open functions work from those two. On PostgreSQL the URL comes from a shared cluster, naming
 * either an empty database or a copy of a migrated template whose name is a hash of the program
 * and the schema files. The helpers signal failure by an empty string, a null pointer or -1 and
 * let the test run on, so callers have to check what they get.
 */
#include "store/testing/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "store/bind.h"
#include "store/connection.h"
#include "store/guid.h"
#include "store/internal/pg_driver.h"
#include "store/internal/sqlite_driver.h"
#include "store/testing/pg_cluster.h"
#include "util/fmt.h"
#include "util/spawn.h"

namespace halyard::store::testing {

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "lite" : "pg";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Backend's namespace.
void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::SQLite ? "SQLite" : "PostgreSQL"); }

namespace {

// The URL create gives on the shared cluster, or a failure of the test and "".
std::string databaseURL(const std::function<Result<std::string>(PgCluster&)>& create) {
  auto cluster = PgCluster::Shared();
  if (!cluster) {
    ADD_FAILURE() << "cannot start the test cluster: " << cluster.error().Message();
    return "";
  }
  auto url = create(**cluster);
  if (!url) {
    ADD_FAILURE() << "cannot create a test database: " << url.error().Message();
    return "";
  }
  return *url;
}

// The name of the migrated template for this program and these schema
// files: a rebuilt program or changed schema gets a template of its own.
std::string migratedTemplateName(const StoreOptions& options) {
  std::string key;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  key += exe.string();
  struct stat st {};
  // If the program cannot be examined, its size and time are left out and the key rests on the
  // path and the schema files.
  if (::stat(exe.c_str(), &st) == 0) {
    key += Sprintf(":%d:%d", static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime));
  }
  const std::filesystem::path db = options.InstallPath("db");
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(db, ec)) {
    if (e.is_regular_file(ec) && e.path().string().ends_with(".pg.sql")) files.push_back(e.path());
  }
  // Directory iteration has no fixed order; unsorted, the same files could give different keys and
  // so needless extra templates.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    // The path is hashed along with the contents, so renaming a schema file also changes the key.
    key += f.string();
    key.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return Sprintf("tmpl_%016x", static_cast<uint64_t>(std::hash<std::string>{}(key)));
}

}  // namespace

std::string FreshPostgresURL() {
  return databaseURL([](PgCluster& c) { return c.CreateDatabase(); });
}

std::string MigratedPostgresURL(const StoreOptions& options) {
  return databaseURL([&](PgCluster& c) {
    return c.CreateDatabaseFrom(migratedTemplateName(options), [&](const std::string& draft) -> Status {
      // A copy, so that the draft's URL does not end up in the caller's options.
      StoreOptions o = options;
      o.Database.Provider = "Postgres";
      o.Postgres.URL = draft;
      o.Postgres.InstrumentationURL = draft;
      // Opening the store is what builds the schema in the draft. PostgreSQL refuses to copy a
      // database while other sessions are connected to it, so nothing opened here may outlive the
      // callback.
      HY_TRY_ASSIGN(auto s, HalyardStore("postgres", o));
      return Ok();
    });
  });
}

pid_t SpawnWithOutput(const std::vector<std::string>& args, const std::string& outFile) {
  int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ADD_FAILURE() << "open " << outFile << ": " << std::strerror(errno);
    return -1;
  }
  util::Command cmd;
  // args must hold at least the program's path; an empty vector is not checked for.
  cmd.path = args[0];
  cmd.args = args;
  for (char** e = environ; *e != nullptr; ++e) cmd.env.emplace_back(*e);
  util::SpawnFiles files;
  // Both streams share one open file and thus one write position, so their output interleaves and
  // neither overwrites the other.
  files.stdout_fd = fd;
  files.stderr_fd = fd;
  auto pid = util::Spawn(cmd, files);
  ::close(fd);
  if (!pid) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << pid.error().Message();
    return -1;
  }
  return *pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  // A failed SpawnWithOutput gives -1, which can be passed straight in. It must not reach waitpid,
  // where -1 means any child and 0 any child of the process group. An exit code of 3 gives 3;
  // death by a signal gives -1.
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::shared_ptr<DB> OpenFaultyDB(const StoreOptions& options, std::string_view provider,
                                 FaultInjectingConn::Inject inject) {
  auto conn = CoreDB.ConnectionString(options, provider);
  if (!conn) {
    ADD_FAILURE() << conn.error().Message();
    return nullptr;
  }
  if (provider == "sqlite3") {
    ForceBinaryGUID();
    auto params = internal::ParseSqliteURI(sqliteDBURI(options.SQLite, *conn));
    if (!params) return nullptr;
    // The opener holds copies, so it does not depend on this function's locals when it is called.
    // Each connection gets its own copy of inject: a counter meant to span connections has to be
    // reached through a pointer or reference.
    return DB::Open(std::string(kSqliteDriverName), [p = *params, inject]() -> Result<std::unique_ptr<internal::DriverConn>> {
      HY_TRY_ASSIGN(auto real, internal::OpenSqliteConn(p));
      return std::unique_ptr<internal::DriverConn>(std::make_unique<FaultInjectingConn>(std::move(real), inject));
    });
  }
  // Any provider other than "sqlite3" is taken as PostgreSQL.
  ForceTextGUID();
  auto cfg = internal::ParsePgConfig(*conn);
  if (!cfg) return nullptr;
  return DB::Open(std::string(kPostgresDriverName), [c = *cfg, inject]() -> Result<std::unique_ptr<internal::DriverConn>> {
    HY_TRY_ASSIGN(auto real, internal::OpenPgConn(c));
    return std::unique_ptr<internal::DriverConn>(std::make_unique<FaultInjectingConn>(std::move(real), inject));
  });
}

void BackendTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "halyard-store-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // mkdtemp has replaced the X's in place, so pattern now names the real directory. tmp_ is set
  // only after that succeeded, and the destructor removes nothing while it is empty.
  tmp_ = pattern;
  options_ = StoreOptions{};
  options_.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
  options_.DataDir = tmp_ + "/data";
  options_.SQLite.Dir = tmp_;
  options_.KeyId = [] {
    return keysmith::crypt::KeyIdentifier{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                          "0123456789abcdef"};
  };
  if (IsPostgres()) {
    options_.Database.Provider = "Postgres";
    // InstallRoot must be set before this: the template's name and its schema both come from the
    // files under it.
    options_.Postgres.URL = EmptyDatabase() ? FreshPostgresURL() : MigratedPostgresURL(options_);
    ASSERT_FALSE(options_.Postgres.URL.empty());
    options_.Postgres.InstrumentationURL = options_.Postgres.URL;
    provider_ = "postgres";
  } else {
    options_.Database.Provider = "SQLite";
    provider_ = "sqlite3";
  }
}

BackendTest::~BackendTest() {
  if (!tmp_.empty()) {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::filesystem::remove_all(tmp_, ec);
  }
}

std::shared_ptr<DB> BackendTest::OpenDB() {
  auto db = createDbConn(options_, provider_, CoreDB);
  // The message is evaluated only when the check fails, so error() is not called on a good result.
  EXPECT_TRUE(db) << db.error().Message();
  return db ? *db : nullptr;
}

std::shared_ptr<QueryExecutor> BackendTest::OpenExecutor() {
  auto db = OpenDB();
  // OpenDB has already reported the failure, so null is passed on without a second one.
  return db ? NewBaseConn(db) : nullptr;
}

std::shared_ptr<Store> BackendTest::OpenStore() {
  auto s = HalyardStore(provider_, options_);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : nullptr;
}

}  // namespace halyard::store::testing
