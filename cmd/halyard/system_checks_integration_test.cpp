// The system checks of the real server: a run requested at start or
// periodically is picked up by the host's poller and ends "done" with one
// result row per test, on both databases.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/backend.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

using halyard::store::testing::Backend;

// Each TEST_P below runs once per backend. SetUp fills url_, database_ and port_, and config() and
// sql() build their text from them, so neither is usable before SetUp has ended.
class SystemChecks : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the setup would go on here.
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == Backend::Postgres) {
      url_ = halyard::store::testing::FreshPostgresURL();
      // An empty URL means there is no server to test against. GTEST_SKIP returns from SetUp, and
      // the test body is then not run.
      if (url_.empty()) GTEST_SKIP() << "no PostgreSQL";
      database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url_ + "\n";
    } else {
      database_ = "[Database]\nProvider = SQLite\n";
    }
    port_ = std::to_string(halyard::util::testing::FreeLoopbackPort());
  }

  std::string config(const std::string& server) {
    // The server argument lands inside the [Server] section, so it must be empty or whole lines
    // that each end in a newline. Otherwise the [HTTP] header would be glued to its last line.
    return writeConfig(database_ + "[Server]\nNodeName = it-checks\n" + server + "[HTTP]\nListen = 127.0.0.1:" +
                       port_ + "\n[Applications]\nRunAs = nobody\n");
  }
  // One value per line, in the database's own text for it.
  std::string sql(const std::string& query) {
    // The query sits inside double quotes on a shell command line, so it may hold single quotes
    // but no double quotes, dollar signs or backticks. The psql flags leave bare values without
    // headers or command tags. Since stderr is merged in, a failed query returns its error text,
    // which then shows up in the assertion.
    if (GetParam() == Backend::Postgres) return capture("psql -qAt '" + url_ + "' -c \"" + query + "\" 2>&1");
    // The server writes meanwhile: wait for its locks.
    return capture("sqlite3 -cmd \".timeout 5000\" " + (root_ / "data/db/halyard.db").string() + " \"" + query +
                   "\" 2>&1");
  }
  // The first run's state once it is done or the wait is over.
  std::string waitForState(const std::string& runId, const std::string& want, std::chrono::seconds limit) {
    // Gives back the last state read, newline included, even when the limit passes, so the
    // caller's comparison fails and prints where the run got stuck. A state that lasts less than
    // one polling interval can be missed.
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string state;
    while (std::chrono::steady_clock::now() < until) {
      state = sql("SELECT state FROM selftests WHERE id = " + runId);
      // Every row from sql() ends in a newline but want has none: "done" is met by "done\n".
      if (state == want + "\n") break;
      std::this_thread::sleep_for(250ms);
    }
    return state;
  }
  // "group|test|args|passed" per result, for failure messages.
  std::string listing(const std::string& runId) {
    return sql("SELECT group_name || '|' || test_name || '|' || test_args || '|' || CASE WHEN passed THEN 'pass' "
               "ELSE 'fail: ' || error END FROM selftest_results WHERE run_id = " +
               runId + " ORDER BY id");
  }
  std::string count(const std::string& runId, const std::string& where) {
    // The condition is pasted in after AND, so a top-level OR would need its own parentheses. The
    // result is text such as "1\n", not a number.
    return sql("SELECT count(*) FROM selftest_results WHERE run_id = " + runId + " AND " + where);
  }

  std::string url_;
  std::string database_;
  std::string port_;
};

TEST_P(SystemChecks, TheStartUpRunEndsDoneWithResultsOneCanTrust) {
  ServerProcess p({"--config", config("SystemCheckOnStartup = true\n")});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  const std::string ids = sql("SELECT id FROM selftests WHERE hostname = 'it-checks'");
  // One newline per row makes this a row count: exactly one run may exist for this node name.
  ASSERT_EQ(std::count(ids.begin(), ids.end(), '\n'), 1) << ids;
  // The newline is cut off because the id is pasted into the middle of later queries.
  const std::string id = ids.substr(0, ids.size() - 1);
  ASSERT_EQ(waitForState(id, "done", 120s), "done\n") << listing(id) << p.Output();
  const std::string all = listing(id);

  EXPECT_EQ(count(id, "test_name = 'database-latency' AND passed AND output LIKE 'Database latency: median %'"),
            "1\n")
      << all;
  EXPECT_EQ(count(id, "test_name = 'queue-depth' AND passed"), "1\n") << all;
  // Counts the rows whatever their outcome; only the one for the configured listen address has to
  // pass, in the next check.
  EXPECT_EQ(count(id, "test_name = 'self-connectivity'"), "3\n") << all;
  EXPECT_EQ(count(id, "test_name = 'self-connectivity' AND passed AND test_args = 'HTTP.Listen, http://127.0.0.1:" +
                          port_ + "' AND output LIKE '%__ping__ answered status 200%'"),
            "1\n")
      << all;
  EXPECT_EQ(count(id, "test_name IN ('disk-space', 'temp-dir') AND passed AND group_name = 'server'"), "2\n") << all;
  const std::string uid =
      sql("SELECT output FROM selftest_results WHERE run_id = " + id + " AND test_name = 'not-root' AND passed");
  // The first newline belongs to the stored output and the second ends the row. The query filters
  // on passed, so a failed test gives an empty string here.
  EXPECT_EQ(uid, "Running as uid 65534\n\n") << all;
  EXPECT_EQ(count(id, "group_name = 'base-sandbox' AND passed"), "3\n") << all;
  EXPECT_EQ(count(id, "group_name = 'python-restore-sandbox' AND group_args LIKE '%, /usr/bin/python3%' AND passed "
                      "AND output LIKE '%Running system check %/usr/bin/python3%: Python 3.%'"),
            "1\n")
      << all;
  // No R group at all with R disabled.
  EXPECT_EQ(count(id, "group_name IN ('stowaway-restore-sandbox', 'prosedown-sandbox')"), "0\n") << all;
  // In selftests, passed and failed are totals, while in selftest_results passed is a flag per
  // row. The totals must add up to the number of rows stored.
  EXPECT_EQ(sql("SELECT passed + failed FROM selftests WHERE id = " + id), count(id, "1 = 1")) << all;
  // Still serving: the run did not take the server down.
  EXPECT_EQ(::waitpid(p.Pid(), nullptr, WNOHANG), 0);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_P(SystemChecks, WithRTheRestoreRepositoryAndDocumentTestsRunForEachInstallation) {
  // A package index in a local repository: no network.
  const fs::path contrib = root_ / "repo" / "src" / "contrib";
  fs::create_directories(contrib);
  // The temporary stream is closed at the end of this statement, so the index is complete on disk
  // before the server starts. It has five lines, two records of two lines and a blank one between
  // them, which is the "5 index lines" expected below.
  std::ofstream(contrib / "PACKAGES") << "Package: hyrtest\nVersion: 1.0\n\nPackage: other\nVersion: 2.0\n";
  const std::string repo = "file://" + (root_ / "repo").string();
  // Written out in full because config() takes extra text for the [Server] section only, and this
  // test adds sections of its own.
  ServerProcess q({"--config", writeConfig(database_ + "[Server]\nNodeName = it-checks\nSystemCheckOnStartup = true\n"
                                           "[HTTP]\nListen = 127.0.0.1:" + port_ +
                                           "\n[Applications]\nRunAs = nobody\n[R]\nEnabled = true\nExecutable = "
                                           "/usr/bin/R\n[RPackageRepository \"local\"]\nURL = " + repo + "\n")});
  ASSERT_TRUE(q.WaitFor(kReachedTheEnd)) << q.Output();
  const std::string ids = sql("SELECT id FROM selftests WHERE hostname = 'it-checks' ORDER BY id DESC LIMIT 1");
  const std::string id = ids.substr(0, ids.size() - 1);
  ASSERT_EQ(waitForState(id, "done", 240s), "done\n") << listing(id) << q.Output();
  // listing() shows text only for failed tests, so the output of the two R groups is added to
  // explain a pattern that did not match.
  const std::string all = listing(id) + sql("SELECT test_name || ': ' || output FROM selftest_results WHERE run_id = " +
                                            id + " AND group_name IN ('stowaway-restore-sandbox', 'prosedown-sandbox')");
  // Matches any R 4 release, whose version line goes on with a date in parentheses that starts
  // with 20.
  EXPECT_EQ(count(id, "group_name = 'stowaway-restore-sandbox' AND test_name = 'r' AND passed AND output LIKE "
                      "'%Running system check %R version 4.% (20%'"),
            "1\n")
      << all;
  EXPECT_EQ(count(id, "test_name = 'r-package-repository' AND test_args = 'local, " + repo +
                          "' AND passed AND output LIKE '%local : 5 index lines%'"),
            "1\n")
      << all;
  EXPECT_EQ(count(id, "group_name = 'prosedown-sandbox' AND test_name = 'render' AND passed AND output LIKE "
                      "'%Running system check %R version 4.% (20%'"),
            "1\n")
      << all;
  q.Signal(SIGTERM);
  EXPECT_EQ(q.Wait(), 0) << q.Output();
}

TEST_P(SystemChecks, APeriodicRunIsRequestedWithinItsPeriodAndRunsAfterTheFirstEnds) {
  ServerProcess p({"--config", config("SystemCheckOnStartup = true\nSystemCheckFrequency = 5s\n")});
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  const auto start = std::chrono::steady_clock::now();
  std::string runs;
  // Ten seconds is twice the configured period, room for the start-up run's row and the first
  // periodic one. Rows count in any state, as only the request is timed here.
  while (std::chrono::steady_clock::now() - start < 10s) {
    runs = sql("SELECT id FROM selftests ORDER BY id");
    if (std::count(runs.begin(), runs.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_GE(std::count(runs.begin(), runs.end(), '\n'), 2) << runs << p.Output();
  const std::string first = runs.substr(0, runs.find('\n'));
  // Takes the text between the first and second newline. For "9\n10\n", first has size 1, the
  // search from 2 finds the newline at 4, and 4 - 1 - 1 = 2 characters give "10". Further rows are
  // ignored.
  const std::string second = runs.substr(first.size() + 1, runs.find('\n', first.size() + 1) - first.size() - 1);
  ASSERT_EQ(waitForState(first, "done", 120s), "done\n") << p.Output();
  ASSERT_EQ(waitForState(second, "done", 120s), "done\n") << p.Output();
  // One after the other: every result of the second came after the first's.
  EXPECT_EQ(sql("SELECT count(*) FROM selftest_results WHERE run_id = " + second +
                " AND id < (SELECT max(id) FROM selftest_results WHERE run_id = " + first + ")"),
            "0\n");
  // Also keeps the check above from passing merely because the second run stored no results.
  EXPECT_EQ(count(second, "1 = 1"), count(first, "1 = 1"));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_P(SystemChecks, ARunCutShortByAKillAndARunNotYetTakenAreCanceledAtTheNextStart) {
  std::string id;
  // A check of the installation's own that outlasts the test: the run is
  // still going when killed, however quickly the others pass.
  const fs::path slow = fs::path(std::getenv("HALYARD")) / "scripts/system-checks/python-restore-sandbox/20-slow.py";
  std::ofstream(slow) << "import time\ntime.sleep(120)\n";
  // The script lies in the installation the other tests use too, so it must go even when an ASSERT
  // returns early from the test. Declared ahead of both servers, the guard is destroyed after
  // them.
  struct Removed {
    fs::path path;
    ~Removed() { fs::remove(path); }
  } removed{slow};
  {
    ServerProcess p({"--config", config("SystemCheckOnStartup = true\n")});
    ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
    id = sql("SELECT id FROM selftests");
    id.pop_back();
    ASSERT_EQ(waitForState(id, "running", 30s), "running\n") << listing(id) << p.Output();
    // A successful INSERT prints nothing, so any text here is an error. The row is added while the
    // first run is busy, which keeps it waiting as "requested".
    ASSERT_EQ(sql("INSERT INTO selftests (state, hostname) VALUES ('requested', 'it-checks')"), "");
    // SIGKILL cannot be caught, so the server has no chance to update its rows on the way out.
    p.Signal(SIGKILL);
    // Death by a signal is reported the way a shell does it: 128 + 9 = 137.
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  }
  // Read with no server running, this shows that the kill left both rows as they were and that the
  // next start is what cancels them.
  EXPECT_EQ(sql("SELECT state FROM selftests ORDER BY id"), "running\nrequested\n");
  // Without SystemCheckOnStartup the new server adds no run of its own, so exactly two rows are
  // expected below.
  ServerProcess again({"--config", config("")});
  ASSERT_TRUE(again.WaitFor(kReachedTheEnd)) << again.Output();
  // Read once without polling: the canceling must be finished by the time WaitFor returns.
  EXPECT_EQ(sql("SELECT state FROM selftests ORDER BY id"), "canceled\ncanceled\n");
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0) << again.Output();
}

// The installed scripts keep what the server needs of them: the host's are
// executable, the sandbox's readable by the run-as account.
TEST_F(ResolvedServer, AnInstalledRootRunsItsOwnCheckScripts) {
  const fs::path prefix = root_ / "install";
  ASSERT_EQ(run("cmake --install " HALYARD_BUILD_DIR " --prefix " + prefix.string() + " > /dev/null"), 0);
  // No [Database] section is given, and the queries below read the SQLite file under the data
  // directory. The last argument starts the installed binary instead of the default one.
  ServerProcess p({"--config", writeConfig("[Server]\nNodeName = it-installed\nSystemCheckOnStartup = true\n"
                                           "[Applications]\nRunAs = nobody\n")},
                  {}, (prefix / "bin" / "halyard").string());
  ASSERT_TRUE(p.WaitFor(kReachedTheEnd)) << p.Output();
  const std::string db = "sqlite3 -cmd \".timeout 5000\" " + (root_ / "data/db/halyard.db").string() + " ";
  std::string state;
  // 480 rounds of 250 ms allow about 120 seconds, plus the time the queries take.
  for (int i = 0; i < 480 && state != "done\n"; ++i) {
    std::this_thread::sleep_for(250ms);
    state = capture(db + "\"SELECT state FROM selftests\"");
  }
  ASSERT_EQ(state, "done\n") << p.Output();
  EXPECT_EQ(capture(db + "\"SELECT group_name || '/' || test_name || ' ' || passed FROM selftest_results WHERE "
                         "test_name IN ('disk-space', 'temp-dir', 'not-root', 'system-read-only', 'temp-writable') ORDER BY id\""),
            "server/disk-space 1\nserver/temp-dir 1\nbase-sandbox/not-root 1\nbase-sandbox/system-read-only 1\n"
            "base-sandbox/temp-writable 1\n");
  EXPECT_NE(capture(db + "\"SELECT output FROM selftest_results WHERE test_name = 'disk-space'\"").find("Free space in "),
            std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// The empty first argument leaves the suite name without a prefix. A backend added to the list
// runs all four TEST_P tests.
INSTANTIATE_TEST_SUITE_P(, SystemChecks, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         halyard::store::testing::BackendName);

}  // namespace
}  // namespace hyit
