// The database tools as an administrator runs them, as root beside a
// stopped server: migrate copies a database the real server made from
// SQLite to PostgreSQL and back, checks the copy, survives being killed,
// refuses a target that holds data and bad options.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"
#include "util/testing/built_program.h"

namespace hyit {
namespace {

// status stays -1 when the closing marker isn't found, so such a run can't pass for a tool that
// ended with 0, 1 or 2.
struct ToolRun {
  int status = -1;
  std::string output;
};

// Every test asks the shared cluster for a database of its own, and url_ carries it into both
// configurations. The source is made by the real server, which has to be stopped before a tool
// runs on its files.
class MigrateTool : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // check the fixture would go on to create a database for a test that won't run.
    if (IsSkipped() || HasFatalFailure()) return;
    auto cluster = halyard::store::testing::PgCluster::Shared();
    if (!cluster) GTEST_SKIP() << cluster.error().Message();
    auto url = (*cluster)->CreateDatabase();
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    url_ = *url;
  }

  // The server's configuration on SQLite (in dir) with the PostgreSQL
  // database named, and the same with PostgreSQL as its provider.
  std::string sqliteConfig(const std::string& dir = "db", const std::string& name = "sqlite.gcfg") {
    // Both ends of a migration are named in one file, so a single -config is enough for either
    // direction. No provider is set here, while postgresConfig names Postgres explicitly over the
    // same two databases.
    return writeConfig(kPublishingConfig + "[SQLite]\nDir = " + (root_ / dir).string() +
                           "\n[Postgres]\nURL = " + url_ + "\n",
                       name);
  }
  std::string postgresConfig() {
    return writeConfig(kPublishingConfig + "[Database]\nProvider = Postgres\n[SQLite]\nDir = " + (root_ / "db").string() +
                           "\n[Postgres]\nURL = " + url_ + "\n",
                       "postgres.gcfg");
  }

  // migrate with args in root_, answer on its standard input.
  ToolRun tool(const std::string& args, const std::string& answer = "") {
    // The answer goes through a file, so the tool meets end of file right after it. An empty
    // answer is immediate end of file, and "yes" without a newline stays an unfinished line, which
    // the option cases depend on.
    const fs::path in = root_ / "answer";
    std::ofstream(in) << answer;
    ToolRun r;
    // capture returns only text, so the shell appends the exit status as a last line. Both output
    // streams are joined, because the tests look for messages without caring which stream carries
    // them.
    r.output = capture("cd " + root_.string() + " && " + MIGRATE_BINARY + " " + args + " < " + in.string() +
                       " 2>&1; echo \"#status=$?\"");
    std::smatch m;
    // An output that ends in "#status=2" gives status 2. The match is tied to the end so that
    // similar text earlier in the output isn't taken, and the marker stays in r.output, unlike in
    // program().
    if (std::regex_search(r.output, m, std::regex("#status=([0-9]+)\n?$"))) r.status = std::stoi(m[1].str());
    return r;
  }

  std::string sqlite(const std::string& dir, const std::string& query) {
    // The query sits inside double quotes for the shell: it may hold single quotes, but a double
    // quote would end it early. Error text comes back with the result, so comparing a statement's
    // result with "" also proves that it worked.
    return capture("sqlite3 " + (root_ / dir / "halyard.db").string() + " \"" + query + "\" 2>&1");
  }
  // The options leave bare values: a count comes back as "5\n", and a DELETE or UPDATE that
  // succeeds gives "". Callers compare these strings as they are, newline included.
  std::string psql(const std::string& query) { return capture("psql -qAt '" + url_ + "' -c \"" + query + "\" 2>&1"); }

  // The user names the server at config lists, in order.
  std::string usersOf(const std::string& config, const std::string& byKey) {
    // Starts a server of its own for the one request and waits for it to end, so the database is
    // free again on return. A failed start comes back as text, which makes the caller's comparison
    // fail with the reason in it.
    ServerProcess p({"--config", config});
    if (!p.WaitFor(kReachedTheEnd)) return "no start: " + p.Output();
    const std::string base = "http://127.0.0.1:" + httpPort(p);
    // byKey is joined without spaces, so it has to bring its own on both sides.
    const std::string body = capture("curl -s" + byKey + base + "/__api__/v1/users");
    p.Signal(SIGTERM);
    p.Wait();
    std::string names;
    std::smatch m;
    std::string rest = body;
    // A body with the usernames boss and vic gives "boss vic ". The suffix becomes a new string
    // before rest is replaced, and m, which points into the old text, isn't read again until the
    // next search fills it.
    while (std::regex_search(rest, m, std::regex("\"username\":\"([^\"]*)\""))) {
      names += m[1].str() + " ";
      rest = m.suffix();
    }
    // Without any name the raw body is returned, so a failed comparison shows what the server
    // answered.
    return names.empty() ? body : names;
  }

  // A SQLite database made and filled by the real server (the
  // administrator, a viewer and their keys and sessions), the server
  // stopped; the administrator's key as curl arguments.
  std::string populate(const std::string& config) {
    // The exit is waited for and its status checked, so that no server still has the database open
    // when a tool starts on it. An empty result means the setup failed, and the callers assert on
    // that before going further.
    ServerProcess p({"--config", config});
    auto s = SetUpPublishing(p, root_);
    if (!s) return "";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
    return s->byKey;
  }

  // A program of the build (hlxadmin, usagereport) with args in root_.
  ToolRun program(const std::string& binary, const std::string& args, const std::string& input = "") {
    // Works like tool(), but keeps standard error apart, since the tests compare standard output
    // exactly: a prompt, or an encrypted value that must be the only thing printed.
    const fs::path in = root_ / "input";
    std::ofstream(in) << input;
    ToolRun r;
    r.output = capture("cd " + root_.string() + " && " + binary + " " + args + " < " + in.string() +
                       " 2>" + (root_ / "stderr").string() + "; echo \"#status=$?\"");
    std::smatch m;
    if (std::regex_search(r.output, m, std::regex("#status=([0-9]+)\n?$"))) r.status = std::stoi(m[1].str());
    // The marker is cut off again. A prompt that ends without a newline is followed directly by
    // it, so "[y/N]: #status=1" becomes "[y/N]: ".
    r.output = r.output.substr(0, r.output.rfind("#status="));
    stderr_ = capture("cat " + (root_ / "stderr").string());
    return r;
  }

  std::string url_;
  // Standard error of the latest program() call. The next call overwrites it, so it has to be
  // checked in between.
  std::string stderr_;
};

TEST_F(MigrateTool, CopiesToPostgresAndBackAndTheServerServesTheSameUsers) {
  const std::string config = sqliteConfig();
  const std::string byKey = populate(config);
  ASSERT_FALSE(byKey.empty());
  // The list is taken through the server rather than from the tables, so it can later be compared
  // with servers on the copies, whichever database they use.
  const std::string before = usersOf(config, byKey);
  ASSERT_NE(before.find("boss"), std::string::npos) << before;

  ToolRun copy = tool("-config " + config + " db -yes");
  ASSERT_EQ(copy.status, 0) << copy.output;
  EXPECT_NE(copy.output.find("Data migration complete."), std::string::npos) << copy.output;
  EXPECT_NE(copy.output.find("Verified Table Count: users"), std::string::npos) << copy.output;
  // GUIDs arrive as text.
  EXPECT_EQ(psql("SELECT count(*) FROM users WHERE guid::text ~ '^[0-9a-f-]{36}$'"), psql("SELECT count(*) FROM users"));
  // This has to come before a server runs on the copy, because that server writes to it. There is
  // no -yes here, so the missing prompt below shows that verifying doesn't ask for consent.
  ToolRun verify = tool("-config " + config + " db -verify");
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output.find("[y/N]"), std::string::npos) << verify.output;
  // The server on the copy serves the same users (and then writes to it:
  // the copy is no longer equal to its source).
  EXPECT_EQ(usersOf(postgresConfig(), byKey), before);

  // And back, into a fresh SQLite directory.
  const std::string back = sqliteConfig("db-back", "back.gcfg");
  // Source and target change places: the PostgreSQL database is read and the empty db-back
  // directory is filled.
  ToolRun home = tool("-config " + back + " db -from postgres -to sqlite -yes");
  ASSERT_EQ(home.status, 0) << home.output;
  // The request is signed in with the key made in the first database, so it succeeds only if the
  // key's record survived both conversions as well.
  EXPECT_EQ(usersOf(back, byKey), before);
  // In SQLite a GUID is held as 16 bytes, not as the 36 characters of its text form. Equal counts
  // mean that no user kept the text form on the way back.
  EXPECT_EQ(sqlite("db-back", "SELECT count(*) FROM users WHERE length(guid) = 16"),
            sqlite("db-back", "SELECT count(*) FROM users"));
}

TEST_F(MigrateTool, AKilledCopyLeavesTheSourceAloneAndIsNotContinuedOnTop) {
  const std::string config = sqliteConfig();
  ASSERT_FALSE(populate(config).empty());
  // Enough audit rows that the copy is still running when it is killed.
  ASSERT_EQ(sqlite("db",
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                   "INSERT INTO audit_logs (time, user_id, user_desc, action, event_desc) "
                   "SELECT strftime('%Y-%m-%d %H:%M:%f', 'now'), 1, 'boss', 'edit_user', 'row ' || i FROM n"),
            "");
  // A dump hashes the contents as SQL text, so the later comparison is about rows and not about
  // the bytes of the database file. It is taken after the audit rows are added and before the copy
  // starts.
  const std::string dumpBefore = capture("sqlite3 " + (root_ / "db/halyard.db").string() + " .dump | md5sum");

  const std::string pidFile = (root_ / "migrate.pid").string();
  // The tool is put in the background as a simple command, so $! is its own process and not a
  // shell around it. Killing the shell instead would leave the copy running.
  ASSERT_EQ(run("cd " + root_.string() + " && (" + MIGRATE_BINARY + " -config " + config +
                " db -yes > killed.out 2>&1 & echo $! > " + pidFile + ")"),
            0);
  const pid_t pid = std::stoi(capture("cat " + pidFile));
  bool started = false;
  // Waits for a moment that satisfies both conditions in the logs, for at least 12 seconds (600
  // pauses of 20 ms) before giving up.
  for (int i = 0; i < 600 && !started; i++) {
    // Killed with a table committed and the audit entries half copied. The
    // table must be one the emptiness check counts: reference tables, which
    // may finish first, are not.
    started = run("grep -qs 'Starting migration for table audit_logs' " + root_.string() + "/migration-*.log") == 0 &&
              run("grep -hs 'Finished migration for table' " + root_.string() +
                  "/migration-*.log | grep -Evq 'table (feature_usage|oauth_integrations|rbac_roles|store_metadata|"
                  "server_settings|saml_attr_profiles)$'") == 0;
    if (!started) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(started) << capture("cat " + root_.string() + "/killed.out");
  ::kill(pid, SIGKILL);
  // The tool's parent was the subshell, so this process can't wait for it as a child. Signal 0
  // only asks whether the process still exists, and the loop gives it about 2 seconds to go.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; i++) std::this_thread::sleep_for(10ms);

  // A copy only reads its source, so even one stopped halfway has to leave the same hash.
  EXPECT_EQ(capture("sqlite3 " + (root_ / "db/halyard.db").string() + " .dump | md5sum"), dumpBefore);
  // Whatever the killed copy committed, its audit rows are all or none.
  const std::string copied = psql("SELECT count(*) FROM audit_logs");
  // A number between none and all of the 200000 added rows would mean that the table wasn't
  // written as one unit. Both counts carry a trailing newline, hence "0\n".
  EXPECT_TRUE(copied == "0\n" || copied == sqlite("db", "SELECT count(*) FROM audit_logs")) << copied;

  // The refusal relies on the table that was seen to finish before the kill. With only reference
  // tables committed, the target would count as empty and this run would copy.
  ToolRun again = tool("-config " + config + " db -yes");
  EXPECT_EQ(again.status, 1) << again.output;
  EXPECT_NE(again.output.find("already has Halyard data"), std::string::npos) << again.output;
  // -drop-all is the way out of a broken copy: the same target is taken once its old contents may
  // be thrown away.
  ToolRun dropped = tool("-config " + config + " db -drop-all -yes");
  EXPECT_EQ(dropped.status, 0) << dropped.output;
  EXPECT_NE(dropped.output.find("Data migration complete."), std::string::npos) << dropped.output;
}

TEST_F(MigrateTool, BadDataAndChangedCopiesFailAndSaySo) {
  const std::string config = sqliteConfig();
  ASSERT_FALSE(populate(config).empty());
  {
    SCOPED_TRACE("a target with a row in any table");
    ASSERT_EQ(tool("-config " + config + " db -data core -yes").status, 0);
    // Every table but one emptied: the one left is enough to refuse.
    ASSERT_EQ(psql("DELETE FROM api_keys; DELETE FROM cookies; DELETE FROM users"), "");
    // The same command succeeded a moment ago on the empty target, so what remains in the tables
    // is the reason for the refusal.
    ToolRun r = tool("-config " + config + " db -data core -yes");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("already has Halyard data"), std::string::npos) << r.output;
  }
  {
    SCOPED_TRACE("a value changed in the target after a copy");
    // The blocks share one target. -drop-all clears what the previous block left, so this one
    // starts from a full copy.
    ASSERT_EQ(tool("-config " + config + " db -data core -drop-all -yes").status, 0);
    ASSERT_EQ(psql("UPDATE users SET first_name = 'Changed' WHERE username = 'vic'"), "");
    // The update leaves the number of rows alone, so counting wouldn't notice it. One column of
    // one user differs, which is the "1 values differ" expected below.
    ToolRun r = tool("-config " + config + " db -data core -verify");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("possible data mismatch in table users, column first_name"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("do not use the target database: 1 values differ"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Data migration complete."), std::string::npos) << r.output;
  }
  {
    SCOPED_TRACE("a GUID column holding no GUID");
    // The damage is done to the source this time, so this block has to stay last: any later copy
    // from it would fail too. The text has 10 characters, neither 16 bytes nor the form of a GUID.
    ASSERT_EQ(sqlite("db", "UPDATE users SET guid = 'not-a-guid' WHERE username = 'vic'"), "");
    ToolRun r = tool("-config " + config + " db -data core -drop-all -yes");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("while attempting to convert GUID in record"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("in table users"), std::string::npos) << r.output;
  }
}

TEST_F(MigrateTool, OptionsAnswersAndTheRootCheck) {
  const std::string config = sqliteConfig();
  // One run of the tool: its exit status has to match exactly, while says only has to occur
  // somewhere in the output. Wrong options give 2, a run that is refused or fails gives 1, and
  // help or an unknown command gives 0.
  struct Case {
    std::string args;
    std::string answer;
    int status;
    std::string says;
  } cases[] = {
      {"", "", 0, "This utility performs tasks related to changes in infrastructure."},
      {"frobnicate", "", 0, "unrecognized command: frobnicate"},
      {"db -data Core", "", 2, "unexpected data argument: data type 'Core' not recognized"},
      {"db -from postgresql", "", 2,
       "unexpected database targets: Invalid 'from': Unknown database: postgresql"},
      {"db -from sqlite -to sqlite3", "", 2, "The 'from' and 'to' arguments must not match"},
      {"db -from ' SQLite3 ' -to postgres -verify extra", "", 2, "unexpected arguments: [extra]"},
      {"db -nonsense", "", 2, "flag provided but not defined: -nonsense"},
      {"db -data core -h", "", 0, "Data to migrate; 'all', 'core', or 'instrumentation'. (default \"core\")"},
      {"db -verify -h", "", 0, "without making changes. (default true)"},
      {"-config " + config + " db", "n\n", 1, "Error: migration canceled"},
      {"-config " + config + " db", "\n", 1, "Error: migration canceled"},
      {"-config " + config + " db", "yes", 1, "Error: migration canceled"},
      {"-config " + config + " db", "yep\n", 1, "Error: migration canceled"},
      {"-config " + config + " db -data core", "  YES \n", 0, "Data migration complete."},
      {"db -data core -yes", "", 1,
       "Error: Unable to initialize the configuration: The /etc/kelbrook-halyard/kelbrook-halyard.gcfg configuration "
       "file does not exist."},
  };
  // The order counts, since the cases share one target. The cancelled runs leave it empty for "
  // YES \n", which copies and shows that spaces and case are ignored, while "yes" without its
  // newline is no answer. The last case names no configuration and needs a machine without the
  // default file.
  for (const Case& c : cases) {
    // Four cases have the same arguments, so the answer is needed to tell them apart.
    SCOPED_TRACE(c.args + " <<< " + c.answer);
    ToolRun r = tool(c.args, c.answer);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  ToolRun usage = tool("db -h");
  // -from is accepted, as the cases above show, but isn't listed in the usage text. -drop-all has
  // to be listed.
  EXPECT_EQ(usage.output.find("-from"), std::string::npos) << usage.output;
  EXPECT_NE(usage.output.find("-drop-all"), std::string::npos) << usage.output;

  // The shell changes directory while it is still root, and only the tool runs as user 65534.
  // Message and marker are searched as one string, which checks the text, its place at the end and
  // the exit status together.
  const std::string notRoot = capture("cd " + root_.string() + " && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                      MIGRATE_BINARY + " -config " + config + " db -yes 2>&1; echo \"#status=$?\"");
  EXPECT_NE(notRoot.find("Error: Current user is not root\n#status=1"), std::string::npos) << notRoot;
}

TEST_F(MigrateTool, RepairGivesTheDeployedBundleBackToItsRunAsAccount) {
  const std::string config = sqliteConfig();
  std::string appId;
  {
    // The server lives in this block, so it has stopped before repair runs on its files.
    ServerProcess p({"--config", config});
    auto s = SetUpPublishing(p, root_);
    ASSERT_TRUE(s);
    const fs::path site = root_ / "site";
    fs::create_directories(site);
    std::ofstream(site / "manifest.json") << R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})";
    std::ofstream(site / "index.html") << "<p>hi</p>";
    const std::string tgz = (root_ / "site.tar.gz").string();
    // -C puts both files at the top of the archive, without the site directory in front of them.
    ASSERT_EQ(run("tar czf " + tgz + " -C " + site.string() + " manifest.json index.html"), 0);
    const auto d = s->Deploy(R"({"name":"site"})", tgz);
    ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.last;
    // The query builds the path below data/apps: application 1 with bundle 1 gives "1/1\n". The
    // newline has to go before it can be part of a path.
    appId = capture("sqlite3 " + (root_ / "db/halyard.db").string() + " \"SELECT id || '/' || bundle_id FROM apps\"");
    appId.pop_back();
    p.Signal(SIGTERM);
    ASSERT_EQ(p.Wait(), 0) << p.Output();
  }
  const fs::path page = root_ / "data/apps" / appId / "index.html";
  ASSERT_TRUE(fs::exists(page)) << page;
  // Owner and mode are both spoiled, so the checks at the end can't pass on what the server left.
  // With root as owner and 0400, no other account can read the page.
  ASSERT_EQ(::chown(page.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(page.c_str(), 0400), 0);

  ToolRun r = tool("-config " + config + " repair");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Success. Halyard does not appear to be running."), std::string::npos) << r.output;
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam(runAs_.c_str())->pw_uid);
  // 0400 has no group read bit (0400 & 0040 is 0), so finding it set means that repair changed the
  // mode too.
  EXPECT_NE(st.st_mode & 0040, 0u) << std::oct << st.st_mode;
}

// HALYARD_BUILD_DIR has to be a string literal, because it is joined with the path by writing the
// two side by side.
const std::string kHlxadmin = HALYARD_BUILD_DIR "/cmd/hlxadmin/hlxadmin";
const std::string kUsageReport = HALYARD_BUILD_DIR "/cmd/usagereport/usagereport";

TEST_F(MigrateTool, ResetSecretKeyMakesADatabaseOfAnotherKeyUsableAgain) {
  const std::string config = sqliteConfig();
  ASSERT_FALSE(populate(config).empty());
  // A new key: the database's signature is of the old one.
  fs::remove(root_ / "data/db/secret.key");
  // usagereport is the probe here: it has to open the database, so it fails while the key doesn't
  // fit and works after the reset.
  ToolRun before = program(kUsageReport, "-config " + config);
  EXPECT_EQ(before.status, 1) << before.output << stderr_;
  EXPECT_NE(stderr_.find("Unable to get database connection: "), std::string::npos) << stderr_;

  // An empty line, a plain no and a bare y without a newline all count as a refusal. The prompt
  // has to be the whole of standard output, and the explanation goes to standard error.
  for (const char* no : {"\n", "no\n", "y"}) {
    SCOPED_TRACE(no);
    ToolRun r = program(kHlxadmin, "-config " + config + " reset-secret-key", no);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Do you want to proceed? [y/N]: ");
    EXPECT_NE(stderr_.find("Reset secret key request cancelled."), std::string::npos) << stderr_;
  }
  ToolRun reset = program(kHlxadmin, "-config " + config + " reset-secret-key", " YES \n");
  ASSERT_EQ(reset.status, 0) << stderr_;
  EXPECT_NE(stderr_.find("Orvane Halyard can be started now."), std::string::npos) << stderr_;

  ToolRun after = program(kUsageReport, "-config " + config);
  ASSERT_EQ(after.status, 0) << after.output << stderr_;
  const std::regex line("^[a-z_]+ = (true|false)$");
  int lines = 0;
  std::istringstream report(after.output);
  for (std::string l; std::getline(report, l);) {
    // Lines without " = " are passed over. The others must be a lower-case name with true or
    // false, and the count afterwards keeps a report without such lines from passing.
    if (l.find(" = ") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    lines++;
  }
  EXPECT_GT(lines, 0) << after.output;

  ToolRun unknown = program(kHlxadmin, "-config " + config + " frobnicate");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(stderr_.find("Unknown command: frobnicate"), std::string::npos) << stderr_;
  ToolRun help = program(kHlxadmin, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(stderr_.find("Orvane Halyard Administrative Utilities"), std::string::npos) << stderr_;
}

TEST_F(MigrateTool, AnEncryptedValueIsTakenByTheServerAsAnEncryptedSetting) {
  const std::string config = sqliteConfig();
  {
    ToolRun none = program(kHlxadmin, "-config " + config + " encrypt-config-value");
    // Empty input isn't an error, but nothing may be printed that could be pasted into a
    // configuration as a value.
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.output, "");
    EXPECT_NE(stderr_.find("Encryption: No input detected. Nothing to encrypt."), std::string::npos) << stderr_;
  }
  // Process 4321 gives "pw-4321-x". Letters, digits and hyphens need no escaping in the nested
  // shell and SQL quotes further down.
  const std::string password = "pw-" + std::to_string(::getpid()) + "-x";
  // Only the first line counts as the value. The sign-in at the end proves it, since a value that
  // included the second line wouldn't be the role's password.
  ToolRun enc = program(kHlxadmin, "-config " + config + " encrypt-config-value", password + "\nsecond line\n");
  ASSERT_EQ(enc.status, 0) << stderr_;
  ASSERT_EQ(std::count(enc.output.begin(), enc.output.end(), '\n'), 1) << enc.output;
  const std::string cipher = enc.output.substr(0, enc.output.size() - 1);
  EXPECT_EQ(cipher.find(password), std::string::npos);
  // The same password without a newline: end of file completes the value as well. Both results are
  // tried against the server below.
  ToolRun whole = program(kHlxadmin, "-config " + config + " encrypt-config-value", password);
  EXPECT_NE(stderr_.find("Encryption: Found end of file."), std::string::npos) << stderr_;

  // The server reaches PostgreSQL as a role whose password only the
  // encrypted setting holds.
  auto cluster = halyard::store::testing::PgCluster::Shared();
  ASSERT_TRUE(cluster);
  const std::string role = halyard::store::testing::kPasswordRole;
  // The role has to exist before it can own the database. This password is replaced by the session
  // that takes the lock.
  ASSERT_TRUE((*cluster)->EnsurePasswordRole("placeholder"));
  // An address that ends in "/name?x=y" gives "name". Without a question mark find returns npos,
  // and the whole rest is kept.
  std::string db = url_.substr(url_.rfind('/') + 1);
  db = db.substr(0, db.find('?'));
  ASSERT_TRUE((*cluster)->Admin("ALTER DATABASE " + db + " OWNER TO " + role));
  // The role is shared with other tests: the lock they take to change its
  // password is held (by a session of psql) while the server signs in.
  const std::string admin = (*cluster)->URL("postgres");
  // An advisory lock belongs to its session, so the sleep keeps it held after the password is
  // changed, for at most a minute. The session's output goes to /dev/null, or capture would wait
  // on its pipe until the sleep ended. The escaped $! is left for the inner shell, which knows the
  // background process.
  const std::string holder = capture("sh -c \"psql -qAt '" + admin + "' -c 'SELECT pg_advisory_lock(7401)' -c \\\"ALTER ROLE " +
                                     role + " PASSWORD '" + password + "'\\\" -c 'SELECT pg_sleep(60)' >/dev/null 2>&1 & echo \\$!\"");
  ASSERT_FALSE(holder.empty());
  for (int i = 0; i < 200; i++) {
    if (capture("psql -qAt '" + admin + "' -c \"SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 7401 AND granted\"") == "1\n") break;
    std::this_thread::sleep_for(20ms);
  }
  // The lock is granted before ALTER ROLE is sent, so seeing the lock doesn't yet mean that the
  // password has changed. The pause covers that gap.
  std::this_thread::sleep_for(200ms);
  // There is no password in the address, so signing in depends on the Password setting alone.
  const std::string roleURL = "postgres://" + role + "@127.0.0.1:" + std::to_string((*cluster)->Port()) + "/" + db;
  for (const std::string& value : {cipher, whole.output.substr(0, whole.output.size() - 1)}) {
    ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Database]\nProvider = Postgres\n[Postgres]\nURL = " +
                                                 roleURL + "\nPassword = " + value + "\n",
                                             "encrypted.gcfg")});
    EXPECT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Output();
  }
  run("kill " + holder);
}

}  // namespace
}  // namespace hyit
