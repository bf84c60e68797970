// The real accountctl changing a populated database of either kind: a
// delete refused while the user owns content, a transfer declined, then
// confirmed, then the deletion; and a transfer killed at its prompt, which
// leaves every table as it was and a database the server starts on (and,
// on PostgreSQL, runs beside it).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cmd/halyard/integration_fixture.h"
#include "cmd/testing/program.h"
#include "store/app_record.h"
#include "store/store.h"
#include "store/testing/backend.h"
#include "store/users.h"
#include "util/testing/built_program.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

using halyard::cmdtest::ProgramRun;
using halyard::store::testing::Backend;
namespace store = halyard::store;
using namespace std::chrono_literals;

// Seeds a database of its own for each test: publishers pat and quinn, administrator ann, and one
// app owned by pat. accountctl runs as a child process on a configuration naming that database,
// and the tests read the result through the database's command line tools, not through the store
// code.
class AccountctlChangeTest : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the setup would go on with a half-made fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    runtimes_ = "[Python]\nEnabled = false\n[R]\nEnabled = false\n";
    options_.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
    if (GetParam() == Backend::Postgres) {
      options_.Database.Provider = "Postgres";
      options_.Postgres.URL = store::testing::FreshPostgresURL();
      if (options_.Postgres.URL.empty()) GTEST_SKIP() << "no PostgreSQL";
      // The database is described twice, in options_ for the store opened here and in this text
      // for the child processes. Both must name the same one.
      database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + options_.Postgres.URL + "\n";
    } else {
      options_.Database.Provider = "SQLite";
      options_.SQLite.Dir = (root_ / "db").string();
      options_.SQLite.WriteAheadLogging = true;
      fs::create_directories(options_.SQLite.Dir);
      database_ = "[Database]\nProvider = SQLite\nDir = " + options_.SQLite.Dir + "\n";
    }
    // A port of its own: the SQLite check that the server is stopped binds it.
    listen_ = "[HTTP]\nListen = 127.0.0.1:" + std::to_string(halyard::util::testing::FreeLoopbackPort()) + "\n";
    config_ = writeConfig(database_ + listen_, "accountctl.gcfg");
    work_ = root_ / "work";
    fs::create_directories(work_);
    auto s = store::HalyardStore(options_.ProviderName(), options_);
    ASSERT_TRUE(s) << s.error().Message();
    // CreateUserRecord fills the generated ids into u, and the insert below needs pat's
    // PrincipalId. EXPECT is used because ASSERT cannot stand in a lambda that returns a value.
    auto user = [&](const std::string& name, const std::string& role) {
      store::UserRecord u;
      u.ProviderKey = store::ProviderKey("p" + name + "0123abcd");
      u.Username = name;
      u.UserRole = role;
      EXPECT_TRUE(store::CreateUserRecord(**s, u));
      return u;
    };
    pat_ = user("pat", "publisher");
    quinn_ = user("quinn", "publisher");
    user("ann", "administrator");
    store::AppRecord app;
    // RETURNING * reads the new row back into app, which is how the generated id gets to appId_.
    ASSERT_TRUE((*s)->Get(app, (*s)->Rebind("INSERT INTO apps (name, principal_id) VALUES (?, ?) RETURNING *"),
                          "report", pat_.PrincipalId));
    appId_ = app.Id;
  }

  ProgramRun accountctl(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), {"-config", config_});
    return halyard::cmdtest::RunProgram(ACCOUNTCTL_BINARY, args, input, env(), work_.string());
  }
  static std::vector<std::string> env() {
    return halyard::cmdtest::EnvironmentWithout({"KELBROOK_HALYARD_", "HALYARD_"});
  }

  // Every table's rows, as the database's own dump tool writes them.
  std::string dump() {
    // Without the dump's per-run marker lines and the sequences, which no
    // rollback takes back.
    if (GetParam() == Backend::Postgres) {
      return capture("pg_dump --data-only '" + options_.Postgres.URL +
                     "' | grep -v -e '^.restrict' -e '^.unrestrict' -e '^SELECT pg_catalog.setval'");
    }
    // The dump reads through SQLite, so it also sees commits still in the write-ahead log, which a
    // comparison of the main file's bytes would miss.
    return capture("sqlite3 " + (fs::path(options_.SQLite.Dir) / "halyard.db").string() + " .dump");
  }
  // With -At psql prints bare values as sqlite3 does, so one expected text such as "0\n" serves
  // both. The SQL stands inside double quotes in a shell command: keep double quotes, dollar signs
  // and backquotes out of it.
  std::string query(const std::string& sql) {
    if (GetParam() == Backend::Postgres) {
      return capture("psql -At '" + options_.Postgres.URL + "' -c \"" + sql + "\"");
    }
    return capture("sqlite3 " + (fs::path(options_.SQLite.Dir) / "halyard.db").string() + " \"" + sql + "\"");
  }

  store::StoreOptions options_;
  std::string database_;
  std::string listen_;
  std::string config_;
  fs::path work_;
  store::UserRecord pat_, quinn_;
  int64_t appId_ = 0;
};

TEST_P(AccountctlChangeTest, DeletesOnlyWhatNoLongerOwnsAndTransfersOnlyOnAYes) {
  ProgramRun refused = accountctl({"delete", "-username", "pat", "-yes"}, "");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("The user 'pat' cannot be deleted: User still owns content"), std::string::npos)
      << refused.err;

  // Taken after the first run, because opening the database can itself write to it; an earlier
  // snapshot would differ for that reason alone.
  const std::string before = dump();
  ProgramRun declined = accountctl({"transfer", "-source-username", "pat", "-target-username", "quinn"}, "n\n");
  // Answering no is a normal end with status 0, unlike the refused delete, which ends with 1.
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_NE(declined.err.find("-- No transfers --"), std::string::npos);
  EXPECT_EQ(dump(), before);

  ProgramRun moved = accountctl({"transfer", "-source-username", "pat", "-target-username", "quinn"}, "y\n");
  EXPECT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(query("SELECT principal_id FROM apps WHERE id = " + std::to_string(appId_)),
            std::to_string(quinn_.PrincipalId.Int64()) + "\n");
  // The exact match also proves there is a single such entry: a second one would add another line,
  // so the declined run recorded nothing.
  EXPECT_EQ(query("SELECT user_desc FROM audit_logs WHERE action = 'transfer_content'"), "User manager\n");

  // The same command that was refused at the start now succeeds, since the app has gone to quinn.
  ProgramRun deleted = accountctl({"delete", "-username", "pat", "-yes"}, "");
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_NE(deleted.err.find("The user 'pat' has been deleted"), std::string::npos);
  EXPECT_EQ(query("SELECT COUNT(*) FROM users WHERE username = 'pat'"), "0\n");
  EXPECT_EQ(query("SELECT user_desc FROM audit_logs WHERE action = 'remove_user'"), "User manager\n");
}

// The transfer waits at its prompt with everything staged; SIGKILL then
// must leave nothing of it behind.
TEST_P(AccountctlChangeTest, ATransferKilledAtItsPromptLeavesTheDatabaseAsItWas) {
  // The first open signs the database; that write is not the transfer's.
  ASSERT_EQ(accountctl({"list"}, "").status, 0);
  const std::string before = dump();
  const fs::path err = root_ / "transfer.err";
  // The parent keeps the write end open and sends nothing, so the child blocks at its prompt.
  // Closing it early would give end of file instead.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  std::vector<std::string> argvText{ACCOUNTCTL_BINARY, "-config", config_, "transfer", "-source-username", "pat",
                                    "-target-username", "quinn"};
  std::vector<std::string> envText = env();
  // Built before the fork, so the child makes nothing but system calls before it becomes
  // accountctl.
  std::vector<char*> argv = halyard::cmdtest::CStrings(argvText), envp = halyard::cmdtest::CStrings(envText);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::chdir(work_.c_str()) != 0) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(in[1]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  bool prompted = false;
  // Waits up to 300 times 50 ms, or 15 seconds, rereading the whole file each time.
  for (int i = 0; i < 300 && !prompted; i++) {
    std::ifstream f(err);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    prompted = text.find("Do you want to proceed? [y/n]") != std::string::npos;
    if (!prompted) std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(in[1]);
  // Checked after the kill, the wait and the close, so a prompt that never came leaves no child
  // process behind.
  ASSERT_TRUE(prompted);
  // Death by SIGKILL shows the child was still waiting and had not finished by itself.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_EQ(dump(), before);
  if (GetParam() == Backend::SQLite) {
    EXPECT_EQ(query("PRAGMA integrity_check"), "ok\n");
  }
  ServerProcess server({"--config=" + writeConfig(database_ + listen_, "server.gcfg")});
  ASSERT_TRUE(server.WaitFor(kReachedTheEnd)) << server.Output();
  // On PostgreSQL the transfer runs beside the server on its own address.
  if (GetParam() == Backend::Postgres) {
    // The server above is still alive here, and -yes takes the place of the answer at the prompt.
    ProgramRun beside = accountctl({"transfer", "-source-username", "pat", "-target-username", "quinn", "-yes"}, "");
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(query("SELECT principal_id FROM apps WHERE id = " + std::to_string(appId_)),
              std::to_string(quinn_.PrincipalId.Int64()) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountctlChangeTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         halyard::store::testing::BackendName);

}  // namespace
}  // namespace hyit
