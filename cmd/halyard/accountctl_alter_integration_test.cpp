// The real accountctl's alter on a populated SQLite file: a lock confirmed
// with ENTER is written and audited, while a lock whose prompt meets the end
// of input or SIGKILL leaves the user unlocked and every table as it was,
// and the only unlocked administrator is not demoted without force. And
// its align-ldap-groups against a real directory, with its log file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "auth/providers/ldap/testing/slapd.h"
#include "cmd/halyard/integration_fixture.h"
#include "cmd/testing/program.h"
#include "store/groups.h"
#include "store/store.h"
#include "store/users.h"
#include "util/testing/built_program.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

using halyard::cmdtest::ProgramRun;
namespace store = halyard::store;
using namespace std::chrono_literals;

class AccountctlAlterTest : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    runtimes_ = "[Python]\nEnabled = false\n[R]\nEnabled = false\n";
    options_.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
    options_.Database.Provider = "SQLite";
    options_.SQLite.Dir = (root_ / "db").string();
    options_.SQLite.WriteAheadLogging = true;
    fs::create_directories(options_.SQLite.Dir);
    // A port of its own: the check that the server is stopped binds it.
    settings_ = "[Database]\nProvider = SQLite\nDir = " + options_.SQLite.Dir + "\n[HTTP]\nListen = 127.0.0.1:" +
                std::to_string(halyard::util::testing::FreeLoopbackPort()) + "\n";
    config_ = writeConfig(settings_, "accountctl.gcfg");
    work_ = root_ / "work";
    fs::create_directories(work_);
    auto s = store::HalyardStore(options_.ProviderName(), options_);
    ASSERT_TRUE(s) << s.error().Message();
    for (const auto& [name, role] : {std::pair{"ann", "administrator"}, {"quinn", "publisher"}}) {
      store::UserRecord u;
      u.ProviderKey = store::ProviderKey(std::string("p") + name + "0123abcd");
      u.Username = name;
      u.UserRole = role;
      ASSERT_TRUE(store::CreateUserRecord(**s, u));
    }
  }

  std::vector<std::string> args(std::vector<std::string> words) const {
    words.insert(words.begin(), {"-config", config_});
    return words;
  }
  static std::vector<std::string> env() {
    return halyard::cmdtest::EnvironmentWithout({"KELBROOK_HALYARD_", "HALYARD_"});
  }
  ProgramRun accountctl(const std::vector<std::string>& words, const std::string& input) {
    return halyard::cmdtest::RunProgram(ACCOUNTCTL_BINARY, args(words), input, env(), work_.string());
  }
  std::string sqlite(const std::string& what) {
    return capture("sqlite3 " + (fs::path(options_.SQLite.Dir) / "halyard.db").string() + " " + what);
  }
  std::string locked(const std::string& username) {
    return sqlite("\"SELECT locked FROM users WHERE username = '" + username + "'\"");
  }

  // Starts accountctl with a pipe on its input that stays open, waits until
  // its standard error shows prompt, then kills it; whether it was seen.
  bool killAtPrompt(const std::vector<std::string>& words, const std::string& prompt, int* status) {
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argvText = args(words);
    argvText.insert(argvText.begin(), ACCOUNTCTL_BINARY);
    std::vector<std::string> envText = env();
    std::vector<char*> argv = halyard::cmdtest::CStrings(argvText), envp = halyard::cmdtest::CStrings(envText);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(work_.c_str()) != 0) ::_exit(126);
      ::dup2(in[0], 0);
      ::dup2(err[1], 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (seen.find(prompt) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{err[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
    ::close(in[1]);
    ::close(err[0]);
    return seen.find(prompt) != std::string::npos;
  }

  store::StoreOptions options_;
  std::string settings_;
  std::string config_;
  fs::path work_;
};

TEST_F(AccountctlAlterTest, ALockIsWrittenOnlyAfterEnter) {
  ProgramRun closed = accountctl({"alter", "-username", "quinn", "-lock"}, "");
  EXPECT_EQ(closed.status, 1) << closed.err;
  EXPECT_NE(closed.err.find("Error Running Command: Error: "), std::string::npos) << closed.err;
  EXPECT_NE(closed.err.find("To commit these changes, press ENTER. To abort, use CTRL-C..."), std::string::npos)
      << closed.err;
  EXPECT_EQ(locked("quinn"), "0\n");

  ProgramRun last = accountctl({"alter", "-username", "ann", "-new-role", "viewer", "-yes"}, "");
  EXPECT_EQ(last.status, 1) << last.err;
  EXPECT_NE(last.err.find("You cannot demote the last administrator without the -force-demoting flag."),
            std::string::npos)
      << last.err;
  EXPECT_EQ(sqlite("\"SELECT user_role FROM users WHERE username = 'ann'\""), "administrator\n");

  ProgramRun entered = accountctl({"alter", "-username", "quinn", "-lock"}, "\n");
  EXPECT_EQ(entered.status, 0) << entered.err;
  EXPECT_NE(entered.err.find("Modified user 'quinn'"), std::string::npos) << entered.err;
  EXPECT_EQ(locked("quinn"), "1\n");
  EXPECT_EQ(sqlite("\"SELECT user_desc, action FROM audit_logs\""), "User manager|edit_user\n");
}

TEST_F(AccountctlAlterTest, ALockKilledAtItsPromptLeavesTheDatabaseAsItWas) {
  // The first open signs the database; that write is not the alter's.
  ASSERT_EQ(accountctl({"list"}, "").status, 0);
  const std::string before = sqlite(".dump");
  int status = 0;
  ASSERT_TRUE(killAtPrompt({"alter", "-username", "quinn", "-lock"}, "press ENTER", &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(sqlite(".dump"), before);
  EXPECT_EQ(locked("quinn"), "0\n");
  EXPECT_EQ(sqlite("\"PRAGMA integrity_check\""), "ok\n");
  ServerProcess server({"--config=" + writeConfig(settings_, "server.gcfg")});
  ASSERT_TRUE(server.WaitFor(kReachedTheEnd)) << server.Output();
}

// The directory serves groups, so the local group is the one to align; the
// dialogue goes to standard output and the log, the answers to the log only.
TEST_F(AccountctlAlterTest, AlignRemovesALocalGroupAndLogsTheAnswers) {
  namespace slapd = halyard::auth::providers::ldap::testing;
  slapd::Slapd directory;
  const std::string base = slapd::kBaseDN;
  config_ = writeConfig(settings_ + "[Authentication]\nProvider = ldap\n[Authorization]\nUserGroups = true\n" +
                            "[LDAP \"corp\"]\nServerAddress = " + directory.Address() + "\nBindDN = " + slapd::kAdminDN +
                            "\nBindPassword = " + slapd::kAdminPassword + "\nUserSearchBaseDN = ou=people," + base +
                            "\nUserObjectClass = inetOrgPerson\nUsernameAttribute = uid\nGroupSearchBaseDN = ou=groups," +
                            base + "\nGroupObjectClass = groupOfNames\nGroupNameAttribute = cn\nConnectionTimeout = 5s\n",
                        "align.gcfg");
  {
    auto s = store::HalyardStore(options_.ProviderName(), options_);
    ASSERT_TRUE(s) << s.error().Message();
    store::UserRecord quinn = store::GetUserByName(**s, "quinn").value();
    store::GroupRecord crew;
    crew.Name = "crew";
    crew.ProviderKey = store::ProviderKey("pcrew0123abcd");
    crew.OwnerId = quinn.Id;
    ASSERT_TRUE(store::CreateGroupRecord(**s, crew));
  }
  ProgramRun r = accountctl({"align-ldap-groups"}, "s\nr\ny\n");
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("1 local group(s) are present that need to be altered"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The following groups will be deleted: \"crew\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("All groups are consistently remote groups"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("# y"), std::string::npos) << r.out;
  EXPECT_EQ(sqlite("\"SELECT COUNT(*) FROM groups\""), "0\n");
  EXPECT_EQ(sqlite("\"SELECT user_desc, action FROM audit_logs\""), "User manager|remove_group\n");

  std::string log;
  for (const auto& entry : fs::directory_iterator(work_)) {
    if (entry.path().filename().string().starts_with("align-ldap-groups.")) log = capture("cat " + entry.path().string());
  }
  EXPECT_NE(log.find("[N] No\n# y\n"), std::string::npos) << log;
  EXPECT_NE(log.find("All groups are consistently remote groups"), std::string::npos) << log;
}

}  // namespace
}  // namespace hyit
