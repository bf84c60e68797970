// The real accountctl against a populated database of either kind: its
// listings, token commands and audit output, its refusals, and its check
// that the server is stopped with a real server holding HTTP.Listen.

#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "cmd/halyard/integration_fixture.h"
#include "cmd/testing/program.h"
#include "store/audit.h"
#include "store/client_tokens.h"
#include "store/groups.h"
#include "store/store.h"
#include "store/testing/backend.h"
#include "store/users.h"
#include "util/testing/built_program.h"
#include "util/testing/ports.h"
#include "util/timefmt.h"

namespace hyit {
namespace {

using halyard::cmdtest::ProgramRun;
using halyard::store::testing::Backend;
namespace store = halyard::store;

// Runs of blanks squeezed to one: the columns' padding aside, the text.
std::string squeezed(const std::string& s) { return std::regex_replace(s, std::regex(" +"), " "); }

// Callers treat 0 as a failure to find a port.
int freePort() { return halyard::util::testing::FreeLoopbackPort(); }

// Fills a fresh database with known users, groups, tokens and audit entries, then runs accountctl
// on it as a child process. The records kept in the members carry the generated ids and GUIDs,
// from which the tests build the exact text they expect.
class AccountctlTest : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // GoogleTest's skip and fatal failure leave only the function they occur in, so the derived
    // setup has to stop by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    runtimes_ = "[Python]\nEnabled = false\n[R]\nEnabled = false\n";
    port_ = freePort();
    ASSERT_NE(port_, 0);
    options_.InstallRoot = std::string(HALYARD_SOURCE_ROOT) + "/share";
    std::string database;
    if (GetParam() == Backend::Postgres) {
      options_.Database.Provider = "Postgres";
      options_.Postgres.URL = store::testing::FreshPostgresURL();
      // Returns without marking a skip, which leaves the configuration unwritten and the database
      // unfilled. Each parameterized test therefore opens with the same check of provider and
      // empty URL and skips itself; a new test needs that line too.
      if (options_.Postgres.URL.empty()) return;
      database = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + options_.Postgres.URL + "\n";
    } else {
      options_.Database.Provider = "SQLite";
      options_.SQLite.Dir = (root_ / "db").string();
      options_.SQLite.WriteAheadLogging = true;
      fs::create_directories(options_.SQLite.Dir);
      database = "[Database]\nProvider = SQLite\nDir = " + options_.SQLite.Dir + "\n";
    }
    const std::string listen = "[HTTP]\nListen = 127.0.0.1:" + std::to_string(port_) + "\n";
    config_ = writeConfig(database + listen, "accountctl.gcfg");
    // Same database and address, but with the directory provider chosen and none of its settings
    // given. That is enough for listings with a DN column, and makes a run that has to ask the
    // directory fail with configuration errors.
    ldapConfig_ = writeConfig(database + listen + "[Authentication]\nProvider = ldap\n", "ldap.gcfg");
    work_ = root_ / "work";
    fs::create_directories(work_);
    // Comes last because it opens the store through options_ and, for SQLite, needs the directory
    // made above.
    populate();
  }

  // Opens the store anew on each call, so a test reads what accountctl left in the database. On
  // failure it records the error and returns null, as ASSERT cannot be used in a function that
  // returns a value.
  std::shared_ptr<store::Store> openStore() {
    auto s = store::HalyardStore(options_.ProviderName(), options_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  // Users of three roles (carl locked) made bob first, a local and a
  // remote group, an unclaimed token, a claimed one, one whose user is
  // gone, and audit entries with hostile texts.
  void populate() {
    auto s = openStore();
    ASSERT_NE(s, nullptr);
    // Locking is a second step on the stored user, using the id that creation filled in. The
    // copy's Locked flag is then set by hand, so that userLine prints what the database holds.
    auto user = [&](const std::string& name, const std::string& first, const std::string& role, bool locked) {
      store::UserRecord u;
      u.ProviderKey = store::ProviderKey("p" + name + "0123abcd");
      u.Username = name;
      u.FirstName = first;
      u.LastName = "Lee";
      u.Email = name + "@example.com";
      u.UserRole = role;
      EXPECT_TRUE(store::CreateUserRecord(*s, u));
      if (locked) {
        EXPECT_TRUE(store::ChangeUserLock(*s, u.Id, true));
        u.Locked = true;
      }
      return u;
    };
    // The order matters: a plain listing is expected to give bob before ann, while sorting by
    // first name gives ann, bob, carl. Making ann first would hide the difference between the two.
    bob_ = user("bob", "Bob", "publisher", false);
    ann_ = user("ann", "Ann", "administrator", false);
    carl_ = user("carl", "Carl", "viewer", true);
    staff_.Name = "staff";
    staff_.ProviderKey = store::ProviderKey("pstaff0123abcd");
    // The owner must already exist, since the expected group line shows both ann's id and her
    // GUID.
    staff_.OwnerId = ann_.Id;
    ASSERT_TRUE(store::CreateGroupRecord(*s, staff_));
    // No owner is set, so its line shows owner 0 and the all-zero GUID. With -base64-unique-id its
    // key is expected to print as "CN=remote", while the key of staff stays as it is.
    remote_.Name = "remote-team";
    remote_.ProviderKey = store::ProviderKey("Q049cmVtb3Rl");
    ASSERT_TRUE(store::CreateGroupRecord(*s, remote_));
    // Created in this order in an empty table, the tokens get the ids 1, 2 and 3 that the expected
    // tables spell out. The fixed date gives each the same time columns.
    for (const char* t : {"tok-unclaimed", "tok-ann", "tok-ghost"}) {
      store::TokenRecord token;
      token.Token = t;
      token.PublicKey = "key";
      token.CreatedTime = token.UsedTime = halyard::util::ParseTime("2006-01-02", "2024-01-01").value();
      ASSERT_TRUE(store::CreateToken(*s, token));
    }
    // Claiming ties a token to a user and makes it active; tok-unclaimed is left out and so lists
    // as user 0 and false.
    ASSERT_TRUE(store::ClaimToken(*s, ann_.Id, "tok-ann"));
    // No user has the id 9999, so the listing must fall back to "unknown" for name and email and
    // warn on standard error, yet still show the token.
    ASSERT_TRUE(store::ClaimToken(*s, 9999, "tok-ghost"));
    for (const char* event : {"first <b>", "tab\there\nand a line"}) {
      store::ActionEntry e;
      e.Time = halyard::util::ParseTime("2006-01-02", "2024-02-01").value();
      e.Action = "edit_user";
      e.EventDescription = event;
      e.UserDescription = "Ann Lee";
      // UserGuid is left unset, which is why the expected JSON carries the all-zero GUID although
      // ann has one.
      e.UserId = ann_.Id;
      ASSERT_TRUE(store::InsertAuditEntry(*s, e, {}));
    }
  }

  // An empty config means the usual one. Standard input is empty, so a command that asked a
  // question would read end of file.
  ProgramRun accountctl(std::vector<std::string> args, const std::string& config = "") {
    args.insert(args.begin(), {"-config", config.empty() ? config_ : config});
    return halyard::cmdtest::RunProgram(ACCOUNTCTL_BINARY, args, "",
                                        halyard::cmdtest::EnvironmentWithout({"KELBROOK_HALYARD_", "HALYARD_"}),
                                        work_.string());
  }

  // The expected table row after squeezing. The locked parameter says whether the Locked column is
  // shown, not whether the user is locked: with it bob's row has "publisher false pbob0123abcd",
  // without it "publisher pbob0123abcd". An empty DN cell is mere padding and squeezes away, so
  // the same text serves the listings with a DN column.
  std::string userLine(const store::UserRecord& u, bool locked = false) const {
    return u.Guid.String() + " " + std::to_string(u.Id) + " " + u.Username + " " + u.FirstName + " Lee " + u.Email +
           " " + u.UserRole + (locked ? (u.Locked ? " true" : " false") : "") + " " + u.ProviderKey.String() + "\n";
  }
  // The expected line of the CSV file, which has no Locked field even though locked users are
  // written there.
  std::string userRecord(const store::UserRecord& u) const {
    return u.Guid.String() + "," + std::to_string(u.Id) + "," + u.Username + "," + u.FirstName + ",Lee," + u.Email +
           "," + u.UserRole + "," + u.ProviderKey.String() + "\n";
  }

  store::StoreOptions options_;
  int port_ = 0;
  std::string config_;
  std::string ldapConfig_;
  fs::path work_;
  store::UserRecord ann_, bob_, carl_;
  store::GroupRecord staff_, remote_;
};

// Written as squeezed output: one blank between names, and as many dashes under each name as it
// has letters.
const std::string kUsersHeader =
    "GUID ID Username First Last Email Role UniqueID\n---- -- -------- ----- ---- ----- ---- --------\n";
const std::string kNil = "00000000-0000-0000-0000-000000000000";

// Runs every case against the same database, which works because none of them is expected to
// change a user, group, token or audit entry. A case that did change one would upset the cases
// after it, so such commands belong in a test of their own.
TEST_P(AccountctlTest, ListsTokensAuditsAndRefusesByItsRules) {
  if (options_.Database.Provider == "Postgres" && options_.Postgres.URL.empty()) GTEST_SKIP();
  const std::string staffLine = staff_.Guid.String() + " " + std::to_string(staff_.Id.Int64()) + " staff " +
                                std::to_string(ann_.Id) + " " + ann_.Guid.String() + " pstaff0123abcd\n";
  const std::string remoteLine =
      remote_.Guid.String() + " " + std::to_string(remote_.Id.Int64()) + " remote-team 0 " + kNil + " Q049cmVtb3Rl\n";
  const std::string tokensHeader =
      "ID UserID Username Email Token Active CreatedTime UsedTime\n-- ------ -------- ----- ----- ------ ----------- "
      "--------\n";
  // Covers both CreatedTime and UsedTime, which populate sets alike. The leading blank joins it to
  // the Active cell before it.
  const std::string when = " 2024-01-01 00:00 +0000 UTC 2024-01-01 00:00 +0000 UTC\n";
  // The two streams are judged differently: out must equal the whole squeezed standard output, so
  // an empty out means nothing may be printed there, while err need only occur somewhere. An empty
  // err is found at position 0 and so checks nothing.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // squeezed standard output
    std::string err;   // a text standard error must hold
    // Selects ldapConfig_; the cases that leave it out run with the 'password' provider.
    bool ldap = false;  // with the directory provider configured
  } cases[] = {
      {{"list"}, 0, kUsersHeader + userLine(bob_) + userLine(ann_), "Listing users"},
      {{"list", "-include-locked", "-sort", "firstname"},
       0,
       "GUID ID Username First Last Email Role Locked UniqueID\n---- -- -------- ----- ---- ----- ---- ------ "
       "--------\n" +
           userLine(ann_, true) + userLine(bob_, true) + userLine(carl_, true),
       ""},
      {{"list", "-users", "-groups"},
       0,
       "GUID ID Name OwnerID OwnerGUID UniqueID\n---- -- ---- ------- --------- --------\n" + staffLine + remoteLine,
       "Listing groups"},
      {{"list", "-groups", "-sort", "ownerguid", "-base64-unique-id"},
       0,
       "GUID ID Name OwnerID OwnerGUID UniqueID\n---- -- ---- ------- --------- --------\n" +
           std::regex_replace(remoteLine, std::regex("Q049cmVtb3Rl"), "\"CN=remote\"") + staffLine,
       ""},
      {{"list", "-groups", "-local", "-remote"}, 1, "", "Invalid flag combination: local and remote cannot be invoked together."},
      {{"list", "-remote"}, 1, "", "local and/or remote are not supported for listing users."},
      {{"list", "-nosuch"}, 2, "", "flag provided but not defined: -nosuch"},
      {{"list", "-detect-unreachable"},
       1,
       "",
       "Error Running Command: Cannot detect unreachable users because the authentication provider is 'password' and "
       "not 'ldap'."},
      {{"list"},
       0,
       "GUID ID Username First Last Email Role DN UniqueID\n---- -- -------- ----- ---- ----- ---- -- --------\n" +
           userLine(bob_) + userLine(ann_),
       "",
       true},
      {{"list", "-groups", "-remote"},
       0,
       "GUID ID Name DN OwnerID OwnerGUID UniqueID\n---- -- ---- -- ------- --------- --------\n" +
           remoteLine,
       "Listing remote groups",
       true},
      {{"list", "-detect-unreachable"},
       1,
       "",
       "Unable to initialize authentication provider ldap: There were LDAP configuration errors",
       true},
      // Locked mode shows everyone and asks no directory.
      {{"list", "-include-locked", "-detect-unreachable"},
       0,
       "GUID ID Username First Last Email Role Locked DN UniqueID\n---- -- -------- ----- ---- ----- ---- ------ -- "
       "--------\n" +
           userLine(bob_, true) + userLine(ann_, true) + userLine(carl_, true),
       "Listing users",
       true},
      {{"frobnicate"}, 1, "", "Error: Invalid command"},
      {{"-nosuch", "list"}, 0, kUsersHeader + userLine(bob_) + userLine(ann_), "flag provided but not defined: -nosuch"},
      {{"-h"}, 0, "", "Usage of Orvane Halyard User Utilities"},
      {{"help", "list"}, 0, "", "Lists or alters Halyard users"},
      {{}, 0, "", "For command specific flags, use the command with \"-h\""},
      {{"tokens"},
       0,
       tokensHeader + "1 0 unknown unknown tok-unclaimed false" + when + "2 " + std::to_string(ann_.Id) +
           " ann ann@example.com tok-ann true" + when + "3 9999 unknown unknown tok-ghost true" + when,
       "Could not lookup user 9999 for token tok-ghost"},
      {{"tokens", "-active"},
       0,
       tokensHeader + "2 " + std::to_string(ann_.Id) + " ann ann@example.com tok-ann true" + when +
           "3 9999 unknown unknown tok-ghost true" + when,
       "Listing tokens"},
      {{"check", "-unaudited-tokens", "-assigned-inactive-tokens"},
       0,
       tokensHeader + "2 " + std::to_string(ann_.Id) + " ann ann@example.com tok-ann true" + when +
           "3 9999 unknown unknown tok-ghost true" + when,
       "There are no assigned, inactive tokens"},
      {{"deactivate", "-all", "tok-ann"}, 1, "", "Error Running Command: Do not specify individual tokens when using -all"},
      {{"deactivate", "tok-unclaimed"},
       1,
       "Cannot deactivate inactive token tok-unclaimed\n",
       "Specify an active token to deactivate or -all"},
      {{"deactivate", "tok-ann", "nosuch"}, 1, "", "Cannot find token nosuch"},
      // Options end at the first token text, so -all is one too.
      {{"deactivate", "tok-ann", "-all"}, 1, "", "Cannot find token -all"},
      {{"audit", "-csvlog", "-csv"}, 1, "", "use only one of the format options -table, -jsonlog, -csvlog or -csv"},
      {{"audit", "-since", "2030"}, 1, "", "no entries found matching the 'since' timestamp"},
      {{"audit", "-jsonlog", "-until", "2024-03"},
       0,
       "{\"id\":\"1\",\"time\":\"2024-02-01T00:00:00Z\",\"user_id\":\"" + std::to_string(ann_.Id) + "\",\"user_guid\":\"" +
           kNil + "\",\"user_description\":\"Ann Lee\",\"action\":\"edit_user\",\"event_description\":\"first "
           "\\u003cb\\u003e\"}\n{\"id\":\"2\",\"time\":\"2024-02-01T00:00:00Z\",\"user_id\":\"" +
           std::to_string(ann_.Id) + "\",\"user_guid\":\"" + kNil +
           "\",\"user_description\":\"Ann Lee\",\"action\":\"edit_user\",\"event_description\":\"tab\\there\\nand a "
           "line\"}\n",
       ""},
  };
  for (const Case& c : cases) {
    // Puts the arguments into the failure message, for instance "list -users -groups ", since the
    // cases share the same assertions.
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    ProgramRun r = accountctl(c.args, c.ldap ? ldapConfig_ : "");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(squeezed(r.out), c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Nothing any of them did switched a token off.
  auto s = openStore();
  // Three refused runs named tok-ann next to something invalid: -all before it, an unknown token
  // after it, and -all after it. The token still being active shows that a bad argument stops the
  // command before it switches off the good one.
  EXPECT_TRUE(store::GetTokenByName(*s, "tok-ann")->Active);
}

TEST_P(AccountctlTest, AlignsTheUserTable) {
  if (options_.Database.Provider == "Postgres" && options_.Postgres.URL.empty()) GTEST_SKIP();
  // This test uses the raw output, as squeezing would remove the very padding it measures.
  ProgramRun r = accountctl({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string header, dashes, row;
  std::getline(lines, header);
  std::getline(lines, dashes);
  // The first row is bob's, because he was created first.
  std::getline(lines, row);
  // The header's cells start where the row's do.
  EXPECT_EQ(header.find("Username"), row.find("bob"));
  // Searching for "pbob" finds the provider key and not the earlier username or email, neither of
  // which has a p before the name.
  EXPECT_EQ(header.find("UniqueID"), row.find("pbob"));
  // The search starts at the Username column, so it returns that same position only if the dashes
  // begin exactly there; a shifted rule would be found further right.
  EXPECT_EQ(dashes.find("--------", header.find("Username")), header.find("Username"));
}

// The file name is relative, so the child writes it in work_, its working directory. The three
// checks cover what goes to standard output, what goes to the file, and who may read the file.
TEST_P(AccountctlTest, WritesThePrivateCSVBesideTheTableLines) {
  if (options_.Database.Provider == "Postgres" && options_.Postgres.URL.empty()) GTEST_SKIP();
  ProgramRun r = accountctl({"list", "-csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Locked users go to the file, not to the lines.
  EXPECT_EQ(squeezed(r.out), userLine(bob_) + userLine(ann_));
  std::ifstream in(work_ / "users.csv");
  // The whole file is compared: three records in order of creation, the locked carl included, and
  // no header line.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), userRecord(bob_) + userRecord(ann_) + userRecord(carl_));
  struct stat st{};
  ASSERT_EQ(::stat((work_ / "users.csv").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must let the owner read
  // and write and nobody else do anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(AccountctlTest, RefusesAPlantedLinkInThePlaceOfTheCSV) {
  if (options_.Database.Provider == "Postgres" && options_.Postgres.URL.empty()) GTEST_SKIP();
  const fs::path victim = root_ / "victim";
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // accountctl runs.
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, work_ / "users.csv");
  ProgramRun r = accountctl({"list", "-csv"});
  EXPECT_EQ(r.status, 1);
  // The refusal must come before any table line is printed, so a failed run leaves no partial
  // listing.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Error Running Command: refusing to write users.csv: not a regular file"), std::string::npos)
      << r.err;
  std::ifstream in(victim);
  // Writing through the link would have replaced this text, so its survival shows the link was not
  // followed.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

TEST_P(AccountctlTest, DeactivatesANamedToken) {
  if (options_.Database.Provider == "Postgres" && options_.Postgres.URL.empty()) GTEST_SKIP();
  ProgramRun r = accountctl({"deactivate", "tok-ann"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deactivating token tok-ann\n");
  auto s = openStore();
  // Read back through a newly opened store, so the change must have reached the database and not
  // just the printed message.
  auto token = store::GetTokenByName(*s, "tok-ann");
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->Active);
  // Deactivation must keep the owner: the token still belongs to ann, it just no longer works as
  // an active one.
  EXPECT_EQ(token->UserId, ann_.Id);
}

TEST_P(AccountctlTest, FindsItsConfigurationWithoutTheOption) {
  if (options_.Database.Provider == "Postgres" && options_.Postgres.URL.empty()) GTEST_SKIP();
  const auto env = halyard::cmdtest::EnvironmentWithout({"KELBROOK_HALYARD_", "HALYARD_"});
  // The inherited variables are removed first and this one is then added, so the path can have
  // come from nowhere but KELBROOK_HALYARD_CONFIG.
  ProgramRun named = halyard::cmdtest::RunProgram(
      ACCOUNTCTL_BINARY, {"list"}, "",
      halyard::cmdtest::EnvironmentWithout({"KELBROOK_HALYARD_", "HALYARD_"}, {"KELBROOK_HALYARD_CONFIG=" + config_}),
      work_.string());
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(squeezed(named.out), kUsersHeader + userLine(bob_) + userLine(ann_));
  // On a machine that has the default file, the run below would find it and not be refused, so the
  // rest is left out there.
  if (fs::exists("/etc/kelbrook-halyard/kelbrook-halyard.gcfg")) return;
  ProgramRun missing = halyard::cmdtest::RunProgram(ACCOUNTCTL_BINARY, {"list"}, "", env, work_.string());
  EXPECT_EQ(missing.status, 1);
  const size_t user = missing.err.find("Running as: ");
  const size_t refusal = missing.err.find(
      "Error: The /etc/kelbrook-halyard/kelbrook-halyard.gcfg configuration file does not exist. Please specify a "
      "valid configuration file with the -config parameter.");
  EXPECT_NE(refusal, std::string::npos) << missing.err;
  // The line naming the user must come before the refusal. If that line were absent, find would
  // give npos, the largest value, and this check would fail as well.
  EXPECT_LT(user, refusal);
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountctlTest, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         halyard::store::testing::BackendName);

// With a server holding HTTP.Listen, the SQLite run refuses before it opens
// the database; a PostgreSQL run has no such check.
TEST_F(ResolvedServer, AccountctlRefusesToRunBesideARunningServer) {
  const int port = freePort();
  ASSERT_NE(port, 0);
  const std::string listen = "[HTTP]\nListen = 127.0.0.1:" + std::to_string(port) + "\n";
  runtimes_ = "[Python]\nEnabled = false\n[R]\nEnabled = false\n";
  ServerProcess server({"--config=" + writeConfig(listen, "server.gcfg")});
  // Waits for the server to report its port before the tool starts; otherwise the tool could bind
  // the address first and the refusal would not be tested.
  ASSERT_EQ(httpPort(server), std::to_string(port)) << server.Output();

  const auto env = halyard::cmdtest::EnvironmentWithout({"KELBROOK_HALYARD_", "HALYARD_"});
  // The tool gets the server's address but a database directory of its own, so a halyard.db found
  // there could only come from the tool.
  const std::string lite = writeConfig(listen + "[Database]\nDir = " + (root_ / "toolsdb").string() + "\n", "lite.gcfg");
  ProgramRun refused = halyard::cmdtest::RunProgram(ACCOUNTCTL_BINARY, {"-config", lite, "list"}, "", env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: Failed to listen on 127.0.0.1:" + std::to_string(port) +
                             ". Please stop Halyard if it is running: listen tcp 127.0.0.1:" + std::to_string(port) +
                             ": bind: Address already in use"),
            std::string::npos)
      << refused.err;
  // The missing file proves the order: the address is tried before the database is opened or
  // created.
  EXPECT_FALSE(fs::exists(root_ / "toolsdb" / "halyard.db"));

  const std::string url = halyard::store::testing::FreshPostgresURL();
  // Without a PostgreSQL server the test ends here and still counts as passed for the SQLite half.
  if (url.empty()) return;
  const std::string pg = writeConfig(listen + "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url + "\n", "pg.gcfg");
  ProgramRun ran = halyard::cmdtest::RunProgram(ACCOUNTCTL_BINARY, {"-config", pg, "list"}, "", env);
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The database is fresh and has no users, so the header alone is printed.
  EXPECT_EQ(squeezed(ran.out), kUsersHeader);
  // Signal 0 delivers nothing and only asks whether the process exists, which shows the server was
  // still there after the tool ran.
  EXPECT_EQ(::kill(server.Pid(), 0), 0);
}

}  // namespace
}  // namespace hyit
