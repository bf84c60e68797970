// The real accountctl's alter on a populated SQLite file: a lock confirmed
// with ENTER is written and audited, while a lock whose prompt meets the end
// of input or SIGKILL leaves the user unlocked and every table as it was,
// and the only unlocked administrator is not demoted without force. And
// against a real directory: its align-ldap-groups, with its log file, and
// the listing of the records the directory no longer holds.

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

// Prepares a SQLite file holding ann, an administrator, and quinn, a publisher, and runs the
// accountctl binary against it. The tests also reach the data in two other ways, the store library
// through options_ and the sqlite3 command line, so results do not rest on the program's own
// report.
class AccountctlAlterTest : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it is
    // checked here before anything is built on it.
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
    // ann is the one administrator, which the demotion check in the first test depends on.
    for (const auto& [name, role] : {std::pair{"ann", "administrator"}, {"quinn", "publisher"}}) {
      store::UserRecord u;
      u.ProviderKey = store::ProviderKey(std::string("p") + name + "0123abcd");
      u.Username = name;
      u.UserRole = role;
      ASSERT_TRUE(store::CreateUserRecord(**s, u));
    }
  }

  // Puts the configuration ahead of the subcommand: {"list"} becomes {"-config", path, "list"}.
  // config_ is read at each call, so a test can switch configuration by assigning it.
  std::vector<std::string> args(std::vector<std::string> words) const {
    words.insert(words.begin(), {"-config", config_});
    return words;
  }
  static std::vector<std::string> env() {
    return halyard::cmdtest::EnvironmentWithout({"KELBROOK_HALYARD_", "HALYARD_"});
  }
  // input is the program's whole standard input, so an empty string makes a prompt meet the end of
  // input at once.
  ProgramRun accountctl(const std::vector<std::string>& words, const std::string& input) {
    return halyard::cmdtest::RunProgram(ACCOUNTCTL_BINARY, args(words), input, env(), work_.string());
  }
  // The text goes through a shell, so SQL needs its own double quotes while a dot command such as
  // .dump can stand bare. The result keeps its line break, hence comparisons with values such as
  // "0\n".
  std::string sqlite(const std::string& what) {
    return capture("sqlite3 " + (fs::path(options_.SQLite.Dir) / "halyard.db").string() + " " + what);
  }
  std::string locked(const std::string& username) {
    return sqlite("\"SELECT locked FROM users WHERE username = '" + username + "'\"");
  }

  // Starts accountctl with a pipe on its input that stays open, waits until
  // its standard error shows prompt, then kills it; whether it was seen.
  bool killAtPrompt(const std::vector<std::string>& words, const std::string& prompt, int* status) {
    // O_CLOEXEC closes the original pipe ends at execve, while the copies dup2 makes on 0, 1 and 2
    // stay open. Without it the program would inherit in[1], the write end of its own input.
    int in[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
    // Argument and environment strings are built before the fork, leaving the child just system
    // calls to make. The vectors of text have to outlive the pointer lists made from them.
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
    // Output gathers in one string because the prompt may arrive split over several reads. The 100
    // ms poll lets the loop test the 15 s deadline even when the program is silent, and a read of
    // 0 means it closed its output. The program is then killed and reaped whether or not the
    // prompt came, and in[1] is closed only after that, so it never sees the end of its input.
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

  // options_ opens the database from the test itself, while settings_ is the text that points the
  // programs at the same file. The directory tests append sections to settings_ to make a new
  // config_.
  store::StoreOptions options_;
  std::string settings_;
  std::string config_;
  fs::path work_;
};

// Three runs against one database: end of input at the prompt, a refused demotion, and a confirmed
// lock. The audit table is read once at the end without a filter, so its single row also shows
// that the first two runs left no record.
TEST_F(AccountctlAlterTest, ALockIsWrittenOnlyAfterEnter) {
  ProgramRun closed = accountctl({"alter", "-username", "quinn", "-lock"}, "");
  EXPECT_EQ(closed.status, 1) << closed.err;
  EXPECT_NE(closed.err.find("Error Running Command: Error: "), std::string::npos) << closed.err;
  EXPECT_NE(closed.err.find("To commit these changes, press ENTER. To abort, use CTRL-C..."), std::string::npos)
      << closed.err;
  EXPECT_EQ(locked("quinn"), "0\n");

  // -yes answers the confirmation but does not stand in for -force-demoting, so the rule on the
  // last administrator still holds.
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

// Compares full SQL dumps from before and after the kill, so a change to any dumped table fails
// the test, not just one to quinn's row. Starting the server on the same file afterwards shows
// that it can still be opened.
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

namespace slapd = halyard::auth::providers::ldap::testing;

// The settings of one directory section over the server's people and groups.
std::string directorySettings(const std::string& address) {
  const std::string base = slapd::kBaseDN;
  return "[Authentication]\nProvider = ldap\n[Authorization]\nUserGroups = true\n[LDAP \"corp\"]\nServerAddress = " +
         address + "\nBindDN = " + slapd::kAdminDN + "\nBindPassword = " + slapd::kAdminPassword +
         "\nUserSearchBaseDN = ou=people," + base +
         "\nUserObjectClass = inetOrgPerson\nUsernameAttribute = uid\nGroupSearchBaseDN = ou=groups," + base +
         "\nGroupObjectClass = groupOfNames\nGroupNameAttribute = cn\nConnectionTimeout = 5s\n";
}

// The directory serves groups, so the local group is the one to align; the
// dialogue goes to standard output and the log, the answers to the log only.
TEST_F(AccountctlAlterTest, AlignRemovesALocalGroupAndLogsTheAnswers) {
  slapd::Slapd directory;
  config_ = writeConfig(settings_ + directorySettings(directory.Address()), "align.gcfg");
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
  // One answer per line, in the order the prompts ask. The final y is the one looked for below:
  // absent from standard output, present in the log after its prompt.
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
    // The file name goes on after the prefix in a way the test does not know, so the log is found
    // by listing the directory.
    if (entry.path().filename().string().starts_with("align-ldap-groups.")) log = capture("cat " + entry.path().string());
  }
  EXPECT_NE(log.find("[N] No\n# y\n"), std::string::npos) << log;
  EXPECT_NE(log.find("All groups are consistently remote groups"), std::string::npos) << log;
}

// Users and groups keyed by their DN, one of each removed from the
// directory after it was stored: only those two are unreachable.
TEST_F(AccountctlAlterTest, DetectUnreachableListsOnlyTheRecordsTheDirectoryLost) {
  slapd::Slapd directory;
  const std::string people = std::string("ou=people,") + slapd::kBaseDN;
  const std::string groups = std::string("ou=groups,") + slapd::kBaseDN;
  std::string ldif;
  for (const char* uid : {"ann", "quinn", "gone"}) {
    ldif += "dn: uid=" + std::string(uid) + "," + people + "\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " +
            uid + "\nsn: " + uid + "\n\n";
  }
  for (const char* cn : {"staff", "old"}) {
    // groupOfNames requires at least one member, so each group names ann, who stays in the
    // directory.
    ldif += "dn: cn=" + std::string(cn) + "," + groups + "\nobjectClass: groupOfNames\ncn: " + cn +
            "\nmember: uid=ann," + people + "\n\n";
  }
  ASSERT_TRUE(directory.Add(ldif));
  store::UserRecord gone;
  store::GroupRecord old;
  {
    auto s = store::HalyardStore(options_.ProviderName(), options_);
    ASSERT_TRUE(s) << s.error().Message();
    for (const char* name : {"ann", "quinn"}) {
      store::UserRecord u = store::GetUserByName(**s, name).value();
      // SetUp gave ann and quinn keys that are no DN; they are rekeyed to their directory entries
      // so that they count as reachable.
      u.ProviderKey = store::ProviderKey("uid=" + std::string(name) + "," + people);
      ASSERT_TRUE(store::UpdateUserProviderKeyById(**s, u.Id, u.ProviderKey));
    }
    gone.ProviderKey = store::ProviderKey("uid=gone," + people);
    gone.DN = store::NewNullString(gone.ProviderKey.String(), true);
    gone.Username = "gone";
    gone.Email = "gone@example.com";
    gone.UserRole = "viewer";
    // Creating the record fills in the Guid and Id that the expected output below is built from.
    ASSERT_TRUE(store::CreateUserRecord(**s, gone));
    for (const char* name : {"staff", "old"}) {
      store::GroupRecord g;
      g.Name = name;
      g.ProviderKey = store::ProviderKey("cn=" + std::string(name) + "," + groups);
      g.DN = store::NewNullString(g.ProviderKey.String(), true);
      ASSERT_TRUE(store::CreateGroupRecord(**s, g));
      if (g.Name == "old") old = g;
    }
  }
  ASSERT_TRUE(directory.Modify("dn: uid=gone," + people + "\nchangetype: delete\n\ndn: cn=old," + groups +
                               "\nchangetype: delete\n"));
  config_ = writeConfig(settings_ + directorySettings(directory.Address()), "unreachable.gcfg");

  // Reduces each run of spaces to one, so the expected text need not depend on column widths.
  // Empty columns vanish with it: gone has no first or last name, so the email follows the
  // username directly.
  auto squeezed = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == ' ' && !out.empty() && out.back() == ' ') continue;
      out += c;
    }
    return out;
  };
  ProgramRun users = accountctl({"list", "-users", "-detect-unreachable"}, "");
  ASSERT_EQ(users.status, 0) << users.err;
  EXPECT_NE(users.err.find("Listing users"), std::string::npos) << users.err;
  EXPECT_EQ(squeezed(users.out), "GUID ID Username First Last Email Role DN UniqueID\n"
                                 "---- -- -------- ----- ---- ----- ---- -- --------\n" +
                                     gone.Guid.String() + " " + std::to_string(gone.Id) +
                                     " gone gone@example.com viewer uid=gone," + people + " uid=gone," + people + "\n");

  ProgramRun list = accountctl({"list", "-groups", "-detect-unreachable"}, "");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(squeezed(list.out), "GUID ID Name DN UniqueID\n---- -- ---- -- --------\n" + old.Guid.String() + " " +
                                    std::to_string(old.Id.Int64()) + " old cn=old," + groups + " cn=old," + groups +
                                    "\n");

  // With -csv the records go to the file alone.
  ProgramRun csv = accountctl({"list", "-detect-unreachable", "-csv"}, "");
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, "");
  // The CSV keeps empty fields, so the missing first and last names show as ",,,", and the DN
  // fields are quoted since they contain commas.
  EXPECT_EQ(capture("cat " + (work_ / "users.csv").string()),
            gone.Guid.String() + "," + std::to_string(gone.Id) + ",gone,,,gone@example.com,viewer,\"uid=gone," +
                people + "\",\"uid=gone," + people + "\"\n");

  // A directory nobody answers at resolves nothing: every record is listed.
  config_ = writeConfig(settings_ + directorySettings("127.0.0.1:" + std::to_string(halyard::util::testing::FreeLoopbackPort())),
                        "down.gcfg");
  ProgramRun down = accountctl({"list", "-groups", "-detect-unreachable"}, "");
  ASSERT_EQ(down.status, 0) << down.err;
  // staff still exists in the first directory but is listed here, and the exit status is 0: a
  // directory that does not answer is not treated as an error.
  EXPECT_NE(down.out.find(" staff "), std::string::npos) << down.out;
  EXPECT_NE(down.out.find(" old "), std::string::npos) << down.out;
}

}  // namespace
}  // namespace hyit
