#include "store/testing/pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "store/db.h"
#include "store/internal/pg_driver.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/spawn.h"
#include "util/testing/ports.h"

extern char** environ;

namespace halyard::store::testing {

namespace {

std::string PgBin(const std::string& program) {
  const char* dir = std::getenv("HALYARD_PG_BIN");
  return std::string(dir && *dir ? dir : "/usr/lib/postgresql/15/bin") + "/" + program;
}

bool IsRoot() { return ::geteuid() == 0; }

Status ChownToPostgres(const std::string& path) {
  if (!IsRoot()) return Ok();
  passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) return Unexpected(errors::New("no user postgres to run the test cluster as"));
  if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    return Unexpected(Errorf("chown %s: %s", path, std::string(std::strerror(errno))));
  }
  return Ok();
}

Result<int> FreePort() { return util::testing::FreeLoopbackPort(); }

// Opens the lock file path, creating it.
Result<int> OpenLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Errorf("open %s: %s", path, std::string(std::strerror(errno))));
  return fd;
}

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// Holds an exclusive flock on fd for its lifetime.
struct ExclusiveLock {
  int fd;
  explicit ExclusiveLock(int f) : fd(f) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~ExclusiveLock() { ::flock(fd, LOCK_UN); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
};

Result<int> ReadPort(const std::string& path) {
  HY_TRY_ASSIGN(std::string text, util::ReadFile(path));
  int port = 0;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), port);
  if (parsed.ec != std::errc() || port <= 0) return Unexpected(Errorf("no port in %s", path));
  return port;
}

// Written aside and renamed, so that a reader never sees half a number.
Status WritePort(const std::string& path, int port) {
  std::string tmp = path + ".new";
  HY_TRY(util::WriteFile(tmp, std::to_string(port) + "\n", 0600));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Unexpected(Errorf("rename %s: %s", tmp, std::string(std::strerror(errno))));
  }
  return Ok();
}

// An initialised data directory shared by every test process of this
// machine, copied for each cluster: initdb takes a second, a copy a tenth.
Result<std::string> TemplateDir() {
  std::string base = (std::filesystem::temp_directory_path() / Sprintf("halyard-store-pgtemplate-15-v2-%d", ::geteuid())).string();
  std::string data = base + "/data";
  std::string lockPath = base + ".lock";
  HY_TRY_ASSIGN(int lock, OpenLock(lockPath));
  FileCloser closer{lock};
  ExclusiveLock locked(lock);
  struct stat st {};
  if (::stat((data + "/PG_VERSION").c_str(), &st) == 0) return data;
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  if (::mkdir(base.c_str(), 0700) != 0) return Unexpected(Errorf("mkdir %s: %s", base, std::string(std::strerror(errno))));
  HY_TRY(ChownToPostgres(base));
  std::string staging = base + "/staging";
  HY_TRY(RunProgram({PgBin("initdb"), "-D", staging, "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C",
                     "--no-sync"},
                    true, base + "/initdb.log"));
  // One role must give a password over TCP, so that tests can see a
  // password (or token) reach the server; every other role is trusted.
  std::string hba = staging + "/pg_hba.conf";
  HY_TRY_ASSIGN(std::string rules, util::ReadFile(hba));
  HY_TRY(util::WriteFile(hba, std::string("host all ") + kPasswordRole + " 127.0.0.1/32 scram-sha-256\n" + rules, 0600));
  if (::rename(staging.c_str(), data.c_str()) != 0) {
    return Unexpected(Errorf("rename %s: %s", staging, std::string(std::strerror(errno))));
  }
  return data;
}

std::mutex sharedMu;
PgCluster* shared = nullptr;

class PgEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { PgCluster::StopShared(); }
};

// Registered before main: the environment's TearDown stops the cluster
// once the binary's tests are over.
[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

}  // namespace

Status RunProgram(std::vector<std::string> argv, bool asPostgres, const std::string& logFile) {
  if (asPostgres && IsRoot()) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  std::string out = logFile.empty() ? "/dev/null" : logFile;
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected(Errorf("open %s: %s", out, std::string(std::strerror(errno))));
  util::Command cmd;
  cmd.path = argv[0];
  cmd.args = argv;
  for (char** e = environ; *e != nullptr; ++e) cmd.env.emplace_back(*e);
  util::SpawnFiles files;
  files.stdout_fd = fd;
  files.stderr_fd = fd;
  auto pid = util::Spawn(cmd, files);
  ::close(fd);
  if (!pid) return Unexpected(Errorf("spawn %s: %w", argv[0], pid.error()));
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string joined;
    for (const auto& a : argv) joined += a + " ";
    return Unexpected(Errorf("%s failed (status %d); see %s", joined, status, out));
  }
  return Ok();
}

Result<PgCluster*> PgCluster::Shared() {
  std::lock_guard lock(sharedMu);
  if (shared == nullptr) {
    auto* c = new PgCluster();
    Status s = c->Start();
    if (!s) {
      c->Stop();
      delete c;
      return Unexpected(s.error());
    }
    shared = c;
  }
  return shared;
}

void PgCluster::StopShared() {
  std::lock_guard lock(sharedMu);
  if (shared != nullptr) {
    shared->Stop();
    delete shared;
    shared = nullptr;
  }
}

// One running cluster serves every test process of this user at a time: the
// first process that needs it starts it, the last one to finish stops it. A
// cluster per process cost a copy of the data directory each, which filled
// small temporary disks when many test processes ran side by side. Users
// hold a shared lock on the users file; start and stop happen under the
// state lock, and the process that can turn its shared lock exclusive knows
// that it is the last.
Status PgCluster::Start() {
  HY_TRY_ASSIGN(std::string tmpl, TemplateDir());
  std::string base = (std::filesystem::temp_directory_path() / Sprintf("halyard-store-pg-shared-15-%d", ::geteuid())).string();
  dir_ = base;
  portFile_ = base + ".port";
  HY_TRY_ASSIGN(int state, OpenLock(base + ".lock"));
  FileCloser closer{state};
  ExclusiveLock locked(state);
  HY_TRY_ASSIGN(usersFd_, OpenLock(base + ".users"));
  while (::flock(usersFd_, LOCK_SH) != 0 && errno == EINTR) {
  }

  std::string data = dir_ + "/data";
  if (auto port = ReadPort(portFile_)) {
    port_ = *port;
    if (RunProgram({PgBin("pg_ctl"), "-D", data, "status"}, true) && Admin("SELECT 1")) return Ok();
  }
  // Nothing usable is there: what a crashed run left is thrown away.
  std::error_code ec;
  if (std::filesystem::exists(data + "/postmaster.pid", ec)) {
    (void)RunProgram({PgBin("pg_ctl"), "-D", data, "-m", "immediate", "-w", "stop"}, true);
  }
  std::filesystem::remove(portFile_, ec);
  std::filesystem::remove_all(dir_, ec);
  if (::mkdir(dir_.c_str(), 0700) != 0) return Unexpected(Errorf("mkdir %s: %s", dir_, std::string(std::strerror(errno))));
  HY_TRY(ChownToPostgres(dir_));
  HY_TRY(RunProgram({"/bin/cp", "-a", tmpl, data}, true));
  Status started = Unexpected(errors::New("no attempt"));
  for (int attempt = 0; attempt < 3 && !started; attempt++) {
    HY_TRY_ASSIGN(port_, FreePort());
    // A small WAL budget: every test database is written to the log once,
    // and the checkpoints it forces are cheap without fsync.
    std::string opts = Sprintf(
        "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=1000 "
        "-c min_wal_size=32MB -c max_wal_size=64MB",
        port_, dir_);
    started = RunProgram({PgBin("pg_ctl"), "-D", data, "-l", dir_ + "/server.log", "-w", "-t", "30", "-o", opts, "start"},
                         true);
  }
  HY_TRY(started);
  return WritePort(portFile_, port_);
}

void PgCluster::Stop() {
  for (const auto& name : databases_) (void)Admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  databases_.clear();
  if (usersFd_ < 0) return;
  FileCloser users{usersFd_};
  usersFd_ = -1;
  auto state = OpenLock(dir_ + ".lock");
  if (!state) return;
  FileCloser closer{*state};
  ExclusiveLock locked(*state);
  if (::flock(users.fd, LOCK_EX | LOCK_NB) == 0) {
    (void)RunProgram({PgBin("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}, true);
    std::error_code ec;
    std::filesystem::remove(portFile_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PgCluster::URL(const std::string& name) const {
  return Sprintf("postgres://postgres@127.0.0.1:%d/%s?sslmode=disable", port_, name);
}

Status PgCluster::EnsurePasswordRole(const std::string& password) {
  // Processes share the cluster: the advisory lock keeps two of them from
  // changing the role at once.
  return Admin(Sprintf("BEGIN; SELECT pg_advisory_xact_lock(7401); "
                       "DO $$ BEGIN CREATE ROLE %s LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$; "
                       "ALTER ROLE %s PASSWORD '%s'; COMMIT;",
                       kPasswordRole, kPasswordRole, password));
}

Status PgCluster::Admin(const std::string& sql) {
  HY_TRY_ASSIGN(auto cfg, internal::ParsePgConfig(URL("postgres")));
  HY_TRY_ASSIGN(auto conn, internal::OpenPgConn(cfg));
  return conn->ExecScript(sql);
}

Result<std::string> PgCluster::newDatabase(const std::string& templ) {
  std::string name = Sprintf("test_%d_%d", static_cast<int>(::getpid()), static_cast<int>(databases_.size()) + 1);
  // A process that died before dropping its databases may have had this pid.
  HY_TRY(Admin("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"));
  HY_TRY(Admin("CREATE DATABASE " + name + (templ.empty() ? "" : " TEMPLATE " + templ)));
  databases_.push_back(name);
  return URL(name);
}

Result<std::string> PgCluster::CreateDatabase() { return newDatabase(""); }

Result<std::string> PgCluster::CreateDatabaseFrom(const std::string& templ,
                                                  const std::function<Status(const std::string& url)>& build) {
  if (auto url = newDatabase(templ)) return url;
  // Not made yet: one process makes it while the others wait on the lock.
  HY_TRY_ASSIGN(auto cfg, internal::ParsePgConfig(URL("postgres")));
  HY_TRY_ASSIGN(auto admin, internal::OpenPgConn(cfg));
  HY_TRY(admin->ExecScript("SELECT pg_advisory_lock(7402)"));
  if (auto url = newDatabase(templ)) return url;
  const std::string draft = templ + "_draft";
  HY_TRY(admin->ExecScript("DROP DATABASE IF EXISTS " + draft + " WITH (FORCE)"));
  HY_TRY(admin->ExecScript("CREATE DATABASE " + draft));
  if (Status built = build(URL(draft)); !built) {
    (void)admin->ExecScript("DROP DATABASE IF EXISTS " + draft + " WITH (FORCE)");
    return Unexpected(built.error());
  }
  // A copy needs its template to have no sessions; the builder's last
  // connections may still be closing.
  HY_TRY(admin->ExecScript("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + draft +
                           "' AND pid <> pg_backend_pid()"));
  Status renamed = Unexpected(errors::New("no attempt"));
  for (int attempt = 0; attempt < 50 && !renamed; attempt++) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    renamed = admin->ExecScript("ALTER DATABASE " + draft + " RENAME TO " + templ);
  }
  HY_TRY(renamed);
  return newDatabase(templ);
}

}  // namespace halyard::store::testing
