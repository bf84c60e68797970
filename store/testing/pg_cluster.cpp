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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "store/db.h"
#include "store/internal/pg_driver.h"
#include "util/fmt.h"
#include "util/ports.h"
#include "util/spawn.h"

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

Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Unexpected(Errorf("mkdtemp: %s", std::string(std::strerror(errno))));
  }
  ::chmod(pattern.c_str(), 0700);
  HY_TRY(ChownToPostgres(pattern));
  return pattern;
}

Result<int> FreePort() {
  HY_TRY_ASSIGN(util::HostPort hp, util::NewDefaultFinder()->FindListenPort());
  return hp.port;
}

// An initialised data directory shared by every test process of this
// machine, copied for each cluster: initdb takes a second, a copy a tenth.
Result<std::string> TemplateDir() {
  std::string base = (std::filesystem::temp_directory_path() / Sprintf("halyard-store-pgtemplate-15-v2-%d", ::geteuid())).string();
  std::string data = base + "/data";
  std::string lockPath = base + ".lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Unexpected(Errorf("open %s: %s", lockPath, std::string(std::strerror(errno))));
  ::flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } unlock{lock};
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
  {
    std::string hba = staging + "/pg_hba.conf";
    HY_TRY_ASSIGN(std::string rules, [&]() -> Result<std::string> {
      FILE* f = std::fopen(hba.c_str(), "r");
      if (f == nullptr) return Unexpected(Errorf("open %s", hba));
      std::string text;
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
      return text;
    }());
    FILE* f = std::fopen(hba.c_str(), "w");
    if (f == nullptr) return Unexpected(Errorf("open %s", hba));
    std::string text = std::string("host all ") + kPasswordRole + " 127.0.0.1/32 scram-sha-256\n" + rules;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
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

Status PgCluster::Start() {
  HY_TRY_ASSIGN(std::string tmpl, TemplateDir());
  HY_TRY_ASSIGN(dir_, MakeTempDir("halyard-store-pg-"));
  std::string data = dir_ + "/data";
  HY_TRY(RunProgram({"/bin/cp", "-a", tmpl, data}, true));
  Status started = Unexpected(errors::New("no attempt"));
  for (int attempt = 0; attempt < 3 && !started; attempt++) {
    HY_TRY_ASSIGN(port_, FreePort());
    std::string opts = Sprintf("-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300", port_, dir_);
    started = RunProgram({PgBin("pg_ctl"), "-D", data, "-l", dir_ + "/server.log", "-w", "-t", "30", "-o", opts, "start"},
                         true);
  }
  HY_TRY(started);
  running_ = true;
  return Ok();
}

void PgCluster::Stop() {
  if (running_) {
    (void)RunProgram({PgBin("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}, true);
    running_ = false;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PgCluster::URL(const std::string& name) const {
  return Sprintf("postgres://postgres@127.0.0.1:%d/%s?sslmode=disable", port_, name);
}

Status PgCluster::EnsurePasswordRole(const std::string& password) {
  return Admin(Sprintf("DO $$ BEGIN CREATE ROLE %s LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$; "
                       "ALTER ROLE %s PASSWORD '%s';",
                       kPasswordRole, kPasswordRole, password));
}

Status PgCluster::Admin(const std::string& sql) {
  HY_TRY_ASSIGN(auto cfg, internal::ParsePgConfig(URL("postgres")));
  HY_TRY_ASSIGN(auto conn, internal::OpenPgConn(cfg));
  return conn->ExecScript(sql);
}

Result<std::string> PgCluster::CreateDatabase() {
  std::string name = Sprintf("test_%d_%d", static_cast<int>(::getpid()), ++databases_);
  HY_TRY(Admin("CREATE DATABASE " + name));
  return URL(name);
}

}  // namespace halyard::store::testing
