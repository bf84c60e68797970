/*
 * Tests the script listing, the built-in checks, the checker and the poller. The plain tests call
 * the outcome functions directly with made-up values; those on StoreTests and Runs repeat for each
 * store backend. Runs drives the real path: request() stores a run, tick() makes the polling
 * thread pick it up, and waitIdle() waits before the stored results are read. The scripts
 * directory is shared by all tests of the process, so Runs empties it in SetUp, and tests that use
 * it cannot run side by side in one process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/sandbox/testing/install_root.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "store/hosts.h"
#include "store/selftests.h"
#include "store/testing/backend.h"
#include "systemcheck/checker.h"
#include "systemcheck/poller.h"
#include "systemcheck/tests.h"
#include "tensorflow/hold.h"
#include "util/fmt.h"
#include "util/testing/built_program.h"
#include "versioning/installation.h"
#include "zqlog/capturing_logger.h"

namespace halyard::systemcheck {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The installation root of this binary (HALYARD names it), so that the
// scripts directory is the test's own and the sandbox helper is there.
const std::string& Root() {
  // Made on the first call and kept for the life of the process, so later calls return the same
  // root.
  static const std::string& root = job::sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY);
  return root;
}
// Its initialiser calls Root() during static initialisation, so the root is in place before a test
// looks for scripts.
const bool kRootMade = !Root().empty();

fs::path checksDir() { return fs::path(Root()) / "scripts/system-checks"; }

// Replaces a script of the same name. The temporary stream is closed at the end of its statement,
// so the whole text is in the file before a run can execute it.
void writeScript(const std::string& group, const std::string& name, const std::string& text) {
  fs::create_directories(checksDir() / group);
  std::ofstream(checksDir() / group / name) << text;
  // The mode lets other users read and execute the script too, which matters when it runs as
  // another user than the test.
  fs::permissions(checksDir() / group / name, fs::perms(0755));
}

// The installed scripts of a group, copied from the repository.
void installScripts(const std::string& group) {
  fs::create_directories(checksDir() / group);
  for (const auto& e : fs::directory_iterator(fs::path(HALYARD_SOURCE_ROOT) / "share/scripts/system-checks" / group)) {
    fs::copy_file(e.path(), checksDir() / group / e.path().filename(), fs::copy_options::overwrite_existing);
  }
}

TEST(ScriptListing, KeepsShPyAndRFilesNamedAfterTheirFirstDash) {
  // Leftovers of an earlier test would show up in the listing.
  fs::remove_all(checksDir() / "listing");
  // Four of the eight are kept. "check.r" fails on its lower-case extension, "20-a.sh.bak" on its
  // last one, "self-connectivity" for having none, and "README.md" is no script.
  for (const char* name : {"05-name-with-dash.py", "README.md", "check.r", "10-disk-space.sh", "plain.sh", "x.R",
                           "self-connectivity", "20-a.sh.bak"}) {
    writeScript("listing", name, "");
  }
  auto scripts = listSystemCheckScripts("listing");
  ASSERT_TRUE(scripts) << scripts.error().Message();
  const std::string dir = (checksDir() / "listing").string();
  // Only the text up to the first dash is cut: "05-name-with-dash.py" becomes "name-with-dash",
  // while "plain.sh", with no dash, keeps its whole stem. ElementsAre also fixes the order, which
  // is that of the file names.
  EXPECT_THAT(*scripts, ElementsAre(systemCheckScript{"name-with-dash", dir + "/05-name-with-dash.py"},
                                    systemCheckScript{"disk-space", dir + "/10-disk-space.sh"},
                                    systemCheckScript{"plain", dir + "/plain.sh"}, systemCheckScript{"x", dir + "/x.R"}));
  // A missing directory is an error that names the path, not an empty list.
  auto missing = listSystemCheckScripts("no-such-group");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr((checksDir() / "no-such-group").string()));
}

TEST(ListenAddrToURL, PutsLocalhostBeforeABarePort) {
  struct Case {
    std::string address, protocol, want;
  };
  // The empty address must stay empty, without a protocol, so that an unset listener is still seen
  // as unset.
  for (const Case& c : std::vector<Case>{{":3939", "http", "http://localhost:3939"},
                                         {"", "https", ""},
                                         {"127.0.0.1:443", "https", "https://127.0.0.1:443"}}) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(listenAddrToURL(c.address, c.protocol), c.want);
  }
}

TEST(DatabaseLatency, MedianAndMaximumMustBothStayStrictlyBelowTheirBounds) {
  struct Case {
    double median, max;
    bool passed;
    std::string output;
  };
  // Seconds to a Duration in whole nanoseconds.
  const auto d = [](double s) { return Duration(std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9))); };
  // The first case fails on the maximum alone, being exactly 0.25, and the third on the median
  // alone, being exactly 0.1. The second is just under both.
  for (const Case& c : std::vector<Case>{{0.099, 0.25, false, "Database latency: median 0.099, max 0.250 sec"},
                                         {0.099, 0.249, true, "Database latency: median 0.099, max 0.249 sec"},
                                         {0.1, 0.2, false, "Database latency: median 0.100, max 0.200 sec"}}) {
    SCOPED_TRACE(c.output);
    // Unsorted: the fourth of the sorted seven is the median.
    TestOutcome o = latencyOutcome({d(c.max), d(0.001), d(c.median), d(0.002), d(c.median), d(0.003), d(c.median)});
    EXPECT_EQ(o.passed, c.passed);
    EXPECT_EQ(o.output, c.output);
    EXPECT_FALSE(o.err);
  }
}

TEST(QueueDepth, TwentyItemsPassAndTwentyOneFail) {
  const std::string header = "ID       Created                       Type                 Hostname Details\n";
  // An empty queue still prints the header, and passes.
  EXPECT_EQ(queueOutcome({}).output, header);
  EXPECT_TRUE(queueOutcome({}).passed);

  store::QueueItem item;
  item.Id = 7;
  item.Type = 2;
  // A nullable column: the text and the flag that it is set.
  item.Hostname = {"node-a", true};
  item.Item.data = R"({"AppId":3})";
  // This is 2023-11-14 22:13:20 UTC. Local zones two hours or more ahead already print the 15th,
  // which is why the pattern below accepts both days.
  item.CreatedTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  store::QueueItem unknown = item;
  // A type with no name must be printed as "Unknown type" and not drop the row.
  unknown.Type = 99;
  TestOutcome two = queueOutcome({item, unknown});
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::string rest = two.output;
    // Cuts at each line break; what follows the last one is added after the loop. An output ending
    // in a line break would therefore give an extra, empty line.
    for (size_t at; (at = rest.find('\n')) != std::string::npos; rest = rest.substr(at + 1)) out.push_back(rest.substr(0, at));
    out.push_back(rest);
    return out;
  }();
  // One header and two rows, which also shows that the last row has no line break after it.
  ASSERT_EQ(lines.size(), 3u) << two.output;
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(R"(7        2023-11-1[45] [0-9:]+ [-+][0-9]{4} \S+ GitFetch             node-a \{"AppId":3\})"));
  EXPECT_THAT(lines[2], HasSubstr(" Unknown type         node-a "));

  struct Case {
    size_t count;
    bool passed;
  };
  // The number of items decides, whatever they are: the same item is repeated 20 and 21 times.
  for (const Case& c : std::vector<Case>{{20, true}, {21, false}}) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(queueOutcome(std::vector<store::QueueItem>(c.count, item)).passed, c.passed);
  }
}

TEST(ProductSupport, NamesTheVersionAndItsEndOfSupportDate) {
  TestOutcome o = NewEndOfSupportTest("2024.05.0")->RunTest({});
  EXPECT_EQ(o.output, "Product version v2024.05.0 end-of-support: 2025-11-30");
  // Worked out from the clock, so the test holds on either side of the date. Support lasts through
  // the whole of 30 November, up to midnight UTC at the start of 1 December.
  EXPECT_EQ(o.passed, std::chrono::system_clock::now() < std::chrono::sys_days(std::chrono::year(2025) / 12 / 1));
  // A version that cannot be parsed sets err and leaves the output empty, unlike an expired one,
  // which has an output.
  TestOutcome bad = NewEndOfSupportTest("unknown")->RunTest({});
  EXPECT_FALSE(bad.passed);
  EXPECT_EQ(bad.output, "");
  ASSERT_TRUE(bad.err);
  EXPECT_THAT(bad.err->Message(), ::testing::StartsWith("Unable to determine product support: "));
}

TEST(DeprecatedSettings, ListEachSettingWithItsGuidanceWhenThereIsOne) {
  auto cfg = std::make_shared<config::Configuration>();
  TestOutcome none = NewConfigurationTest(cfg)->RunTest({});
  EXPECT_TRUE(none.passed);
  EXPECT_EQ(none.output, "Deprecated settings are not in use.");
  cfg->AddDeprecatedSetting("Server.SelfTestOnStartup", "Use Server.SystemCheckOnStartup instead.");
  // Without guidance the line ends after the name, with no colon.
  cfg->AddDeprecatedSetting("Server.Old", "");
  TestOutcome two = NewConfigurationTest(cfg)->RunTest({});
  EXPECT_FALSE(two.passed);
  // Settings in use fail the check but are a finding, not an error of the check itself.
  EXPECT_FALSE(two.err);
  EXPECT_EQ(two.output,
            "Deprecated setting(s) in use:\n    - Server.SelfTestOnStartup: Use Server.SystemCheckOnStartup instead.\n"
            "    - Server.Old");
}

class StoreTests : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    // A fatal assertion in SetUp keeps the test body from running with a null store.
    ASSERT_NE(store_, nullptr);
  }
  std::shared_ptr<store::Store> store_;
};

TEST_P(StoreTests, HostVersionsFailWithoutHostsAndWhenTwoVersionsDiffer) {
  auto test = NewHostVersionsTest(store_);
  // The same test object is run three times, so each call must read the hosts anew.
  TestOutcome none = test->RunTest({});
  EXPECT_FALSE(none.passed);
  EXPECT_EQ(none.output, "No hosts registered");

  ASSERT_TRUE(store::RegisterHalyardHost(*store_, "alpha", "2024.05.0", {}, {}));
  TestOutcome one = test->RunTest({});
  EXPECT_TRUE(one.passed);
  EXPECT_EQ(one.output, "Halyard versions on active hosts:\n\nalpha 2024.05.0");

  // Two hosts of different versions fail the check, and the output must name both so that the odd
  // one can be found.
  ASSERT_TRUE(store::RegisterHalyardHost(*store_, "beta", "2024.06.0", {}, {}));
  TestOutcome two = test->RunTest({});
  EXPECT_FALSE(two.passed);
  EXPECT_FALSE(two.err);
  EXPECT_THAT(two.output, HasSubstr("alpha 2024.05.0"));
  EXPECT_THAT(two.output, HasSubstr("beta 2024.06.0"));
}

TEST_P(StoreTests, DatabaseLatencyAndQueueDepthPassOnAFreshDatabase) {
  TestOutcome latency = NewDatabaseLatencyTest(store_)->RunTest({});
  EXPECT_TRUE(latency.passed) << latency.output;
  // The leading zeros in the pattern mean that both times stay under one second.
  EXPECT_THAT(latency.output, ::testing::MatchesRegex(R"(Database latency: median 0\.[0-9]{3}, max 0\.[0-9]{3} sec)"));
  TestOutcome queue = NewServerQueueTest(store_)->RunTest({});
  EXPECT_TRUE(queue.passed);
}

// A store whose next n writes of a run's state fail.
class failingUpdates final : public SelfTestStore {
 public:
  // Wraps a real store and passes the other operations through, so that a refused update is the
  // only difference from a normal run.
  explicit failingUpdates(std::shared_ptr<SelfTestStore> real) : real_(std::move(real)) {}
  Result<std::optional<store::SelfTestRunRecord>> CheckForRequestedTestRun(std::string_view h) override {
    return real_->CheckForRequestedTestRun(h);
  }
  Status CreateSelfTestResult(store::SelfTestResultRecord& r) override { return real_->CreateSelfTestResult(r); }
  Status CreateSelfTestRun(store::SelfTestRunRecord& r) override { return real_->CreateSelfTestRun(r); }
  Result<store::SelfTestRunRecord> GetSelfTestRun(int64_t id) override { return real_->GetSelfTestRun(id); }
  Status UpdateSelfTestRun(const store::SelfTestRunRecord& r) override {
    // Counts down per refused write: with failures at 2 the next two updates fail and the third
    // reaches the real store.
    if (failures > 0) {
      --failures;
      return Unexpected(errors::New("database is locked"));
    }
    return real_->UpdateSelfTestRun(r);
  }
  // Atomic because the test sets it while the polling thread may be reading it.
  std::atomic<int> failures{0};

 private:
  std::shared_ptr<SelfTestStore> real_;
};

// A checker and poller over a real store, with scripts written by each
// test and no execution environments unless a test adds them.
class Runs : public StoreTests {
 protected:
  void SetUp() override {
    StoreTests::SetUp();
    // Scripts left by an earlier test would add results to this one's runs.
    fs::remove_all(checksDir());
    // The rebuild lists these three even when no script or installation needs them, and a missing
    // one stops it. The directories for R are not needed while R is disabled below.
    for (const char* g : {"server", "base-sandbox", "python-restore-sandbox"}) fs::create_directories(checksDir() / g);
    // Echoes its label and its address in quotes, so that the results show the arguments and an
    // empty address is visible.
    writeScript("server", "self-connectivity", "echo \"$1 at '$2'\"\n");
    cfg_ = std::make_shared<config::Configuration>();
    cfg_->Server.DataDir = TempDir();
    // Empty, one bare port, empty: the three connectivity tests then cover both a set and an unset
    // address.
    cfg_->Server.Address = "";
    cfg_->HTTP.Listen = ":3939";
    cfg_->HTTPS.Listen = "";
    cfg_->Applications.RunAs = "nobody";
    cfg_->Applications.SharedRunAsUnixGroup = "nogroup";
    cfg_->R.Enabled = false;
    // Wrapped from the start; with failures at 0 it behaves as the real store.
    selfTests_ = std::make_shared<failingUpdates>(NewSelfTestStore(store_));
    lgr_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
  }
  void TearDown() override {
    // Closing the channel ends the loop in Poll, so the join below returns. Tests that closed and
    // joined by themselves find nothing left to join.
    if (ticks_) ticks_->Close();
    if (pollTask_.joinable()) pollTask_.join();
    // A run still going would touch the store after the test.
    for (int i = 0; poller_ && poller_->Running() && i < 200; ++i) std::this_thread::sleep_for(50ms);
    StoreTests::TearDown();
  }

  // A limit of 0 makes the checker use its own default. The builders stay null, which is enough
  // here because no build test is run.
  void start(std::vector<cruntime::EnvironmentPtr> envs = {}, Duration limit = Duration(0)) {
    CheckerDeps d;
    d.config = cfg_;
    d.environments = cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider(std::move(envs)));
    d.store = store_;
    d.selfTests = selfTests_;
    d.scriptTimeLimit = limit;
    checker_ = NewSystemChecker(d);
    poller_ = NewSystemCheckPoller(lgr_, selfTests_, checker_, "it-host");
    // The channel and the poller must be set before the thread starts, since its first act is to
    // use both.
    ticks_ = std::make_shared<Ticks>();
    pollTask_ = std::thread([this] { poller_->Poll(*ticks_); });
  }
  // RequestSystemCheck returns a status and no id, so the newest run is found as the largest id in
  // the store. That holds as long as nothing else requests a run at the same time.
  int64_t request() {
    EXPECT_TRUE(poller_->RequestSystemCheck());
    int64_t newest = 0;
    for (const auto& r : store::testing::ValueOf(store::ListSelfTestRuns(*store_))) newest = std::max(newest, r.Id);
    return newest;
  }
  // Two ticks: the first is handled once Poll takes the second.
  void tick() {
    ticks_->Send(std::chrono::system_clock::now());
    // If the first tick started a run that is still going, this one finds it running and does
    // nothing.
    ticks_->Send(std::chrono::system_clock::now());
  }
  // A run held by a one-second script, once that script has started.
  int64_t startSlowRun() {
    const fs::path started = fs::path(TempDir()) / "slow-started";
    // The marker file is made before the sleep, so its presence proves that this script is under
    // way and not merely that the run was marked "running".
    writeScript("server", "10-slow.sh", "touch " + started.string() + "\nsleep 1\n");
    start();
    const int64_t id = request();
    tick();
    // Gives the script 5 seconds to start (200 times 25 ms), as the checks ahead of it must finish
    // first.
    for (int i = 0; i < 200 && !fs::exists(started); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(fs::exists(started));
    EXPECT_TRUE(poller_->Running());
    return id;
  }
  std::string state(int64_t id) {
    auto run = store::GetSelfTestRun(*store_, id);
    // Any failed read counts as "gone", a deleted run being the expected cause.
    return run ? run->State : "gone";
  }
  // Gives up after 30 seconds (600 times 50 ms). Call it after tick(): before a run starts the
  // poller is idle too, and this would return at once.
  bool waitIdle() {
    for (int i = 0; i < 600; ++i) {
      if (!poller_->Running()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<store::SelfTestResultRecord> results(int64_t id) {
    auto r = store::ListSelfTestResults(*store_, id);
    // A failed read gives an empty list, the same as a run without results.
    return r ? *r : std::vector<store::SelfTestResultRecord>{};
  }
  // Returns the first match, or null. The three connectivity results share a name, so tests that
  // need all of them loop over the list.
  const store::SelfTestResultRecord* find(const std::vector<store::SelfTestResultRecord>& rs, std::string_view name) {
    for (const auto& r : rs) {
      if (r.TestName == name) return &r;
    }
    return nullptr;
  }
  bool logged(std::string_view text) {
    // Looks for text anywhere in a message, so a caller can leave off the part that depends on the
    // backend.
    for (const std::string& m : lgr_->Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<failingUpdates> selfTests_;
  std::shared_ptr<zqlog::CapturingLogger> lgr_;
  std::shared_ptr<SystemChecker> checker_;
  std::shared_ptr<SystemCheckPoller> poller_;
  std::shared_ptr<Ticks> ticks_;
  // Must be joined before the fixture is destroyed, because destroying a joinable std::thread
  // terminates the process.
  std::thread pollTask_;
};

TEST_P(Runs, ARunStoresOneResultPerTestWithJoinedArgumentsAndEndsDone) {
  writeScript("server", "10-ok.sh", "echo \"data in $1\"\n");
  writeScript("server", "20-bad.sh", "echo broken >&2; exit 3\n");
  // The sandbox checks need root and a "nobody" account. Without them the base-sandbox directory
  // stays empty, and the group adds no results.
  const bool root = ::geteuid() == 0 && ::getpwnam("nobody") != nullptr;
  if (root) installScripts("base-sandbox");
  start();
  const int64_t id = request();
  EXPECT_TRUE(logged(Sprintf("Scheduled system check id %d for host it-host", id)));
  tick();
  ASSERT_TRUE(waitIdle());
  EXPECT_TRUE(logged(Sprintf("System check requested, id %d", id)));
  EXPECT_EQ(state(id), "done");

  auto rs = results(id);
  std::vector<std::string> names;
  for (const auto& r : rs) names.push_back(r.GroupName + "/" + r.TestName);
  // Four built-in checks, the two scripts in file-name order, two more built-in checks, then one
  // connectivity test per address: eleven in all.
  std::vector<std::string> want = {"server/halyard-versions", "server/halyard-product-support",
                                   "server/halyard-deprecated-settings", "server/halyard-notifications-config",
                                   "server/ok", "server/bad", "server/database-latency", "server/queue-depth",
                                   "server/self-connectivity", "server/self-connectivity", "server/self-connectivity"};
  if (root) {
    for (const char* n : {"base-sandbox/not-root", "base-sandbox/system-read-only", "base-sandbox/temp-writable"}) {
      want.push_back(n);
    }
  }
  // Compares the order as well, which is the order the tests were made and run in.
  EXPECT_EQ(names, want);
  auto run = store::GetSelfTestRun(*store_, id);
  ASSERT_TRUE(run);
  // The counts on the run must cover each stored result once.
  EXPECT_EQ(static_cast<size_t>(run->Passed + run->Failed), rs.size());

  const auto* ok = find(rs, "ok");
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->Passed);
  // A single argument is stored without a separator.
  EXPECT_EQ(ok->TestArgs, TempDir());
  EXPECT_EQ(ok->Output, "data in " + TempDir() + "\n");
  const auto* bad = find(rs, "bad");
  ASSERT_NE(bad, nullptr);
  EXPECT_FALSE(bad->Passed);
  // The script wrote this to standard error, so the output must take in that stream too.
  EXPECT_EQ(bad->Output, "broken\n");
  // The exit status is reported in Error and kept apart from the script's own text.
  EXPECT_THAT(bad->Error, HasSubstr("exit status 3"));
  std::vector<std::string> connectivity;
  for (const auto& r : rs) {
    if (r.TestName == "self-connectivity") connectivity.push_back(r.TestArgs + " => " + r.Output);
  }
  // The joined arguments of an empty address end in ", ", which with " => " makes the two spaces
  // seen here.
  EXPECT_THAT(connectivity, ::testing::UnorderedElementsAre("Server.Address,  => Server.Address at ''\n",
                                                            "HTTP.Listen, http://localhost:3939 => HTTP.Listen at "
                                                            "'http://localhost:3939'\n",
                                                            "HTTPS.Listen,  => HTTPS.Listen at ''\n"));
  // Nobody has registered this host.
  EXPECT_EQ(find(rs, "halyard-versions")->Output, "No hosts registered");
  if (root) {
    const auto* uid = find(rs, "not-root");
    EXPECT_TRUE(uid->Passed) << uid->Output << uid->Error;
    // 65534 is the usual id of nobody on Linux, the account set as RunAs in SetUp.
    EXPECT_THAT(uid->Output, HasSubstr("Running as uid 65534"));
    for (const char* n : {"system-read-only", "temp-writable"}) {
      EXPECT_TRUE(find(rs, n)->Passed) << n << ": " << find(rs, n)->Output << find(rs, n)->Error;
    }
  }
}

TEST_P(Runs, ARunDeletedWhileATestRunsStoresNothingMoreAndIsLogged) {
  const int64_t id = startSlowRun();
  // Falls within the script's one-second sleep, so the run vanishes while its test is executing.
  ASSERT_TRUE(store::DeleteSelfTestRun(*store_, id));
  ASSERT_TRUE(waitIdle());
  // The lookup after the slow test fails, which ends RunTests with an error that the poller logs.
  EXPECT_TRUE(logged(Sprintf("Error running system check %d: ", id)));
  // Neither the slow test's result nor those of the checks before it are listed any more.
  EXPECT_TRUE(results(id).empty());
  EXPECT_EQ(state(id), "gone");
}

TEST_P(Runs, AHungScriptIsKilledAtTheLimitWithItsOutputSoFar) {
  // exec turns the shell itself into the sleep, so the process that hangs is the script's own and
  // not a child of it.
  writeScript("server", "10-hang.sh", "echo before\nexec sleep 30\n");
  // One second in place of the default limit, to keep the test short.
  start({}, Duration(1s));
  const int64_t id = request();
  const auto started = std::chrono::steady_clock::now();
  tick();
  ASSERT_TRUE(waitIdle());
  // Half of the script's 30 seconds: a run that waited for the sleep to end could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // A killed script fails its own test only; the run goes on to the remaining ones.
  EXPECT_EQ(state(id), "done");
  const auto* hang = find(results(id), "hang");
  ASSERT_NE(hang, nullptr);
  EXPECT_FALSE(hang->Passed);
  EXPECT_EQ(hang->Output, "before\n");
  EXPECT_THAT(hang->Error, HasSubstr("was killed after its time limit of 1s"));
}

TEST_P(Runs, ARunWhoseRunningMarkFailsIsLeftForALaterTickAndRunsOnce) {
  start();
  const int64_t id = request();
  // Both polls of the first tick fail to mark the run: nothing starts.
  selfTests_->failures = 2;
  // Two ticks use up both failures, so the next tick() finds a store that accepts the mark again.
  tick();
  EXPECT_TRUE(logged(Sprintf("Error updating system check run %d: database is locked", id)));
  EXPECT_FALSE(poller_->Running());
  // Still "requested" is what lets a later tick find the run again.
  EXPECT_EQ(state(id), "requested");
  EXPECT_TRUE(results(id).empty());
  tick();
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(state(id), "done");
  auto run = store::GetSelfTestRun(*store_, id);
  // Were the run started twice, its results would no longer match one pass through the list.
  EXPECT_EQ(static_cast<size_t>(run->Passed + run->Failed), results(id).size());
  // Four built-in checks, no listed script, two more built-in checks and three connectivity tests
  // make nine; two passes would have stored 18.
  EXPECT_EQ(results(id).size(), 9u);
}

TEST_P(Runs, TwoRequestedRunsRunOneAfterTheOther) {
  // One second is enough for the four ticks below to arrive while the first run is still going.
  writeScript("server", "10-slow.sh", "sleep 1\n");
  start();
  const int64_t first = request();
  const int64_t second = request();
  tick();
  tick();
  // The first still runs: the second waits, however many ticks pass.
  EXPECT_TRUE(poller_->Running());
  EXPECT_EQ(state(first), "running");
  EXPECT_EQ(state(second), "requested");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(state(first), "done");
  // The first run has ended, so this tick is free to pick up the second one.
  tick();
  // Its slow script keeps it from being "done" already when the state is read.
  EXPECT_EQ(state(second), "running");
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(state(second), "done");
  EXPECT_EQ(results(first).size(), results(second).size());
}

TEST_P(Runs, ARunInProgressWhenPollingEndsStopsBeforeItsNextTestAndStaysRunning) {
  // Sorts after "10-slow.sh", which makes it the next test once the slow one ends.
  writeScript("server", "20-after.sh", "true\n");
  const int64_t id = startSlowRun();
  // Ends the loop in Poll, which then calls StopRuns and waits for up to 10 seconds, far longer
  // than the script's one-second sleep.
  ticks_->Close();
  pollTask_.join();
  // Poll waited for the slow test and no further one ran.
  EXPECT_FALSE(poller_->Running());
  // RunTests returned before its last step, the one that writes "done".
  EXPECT_EQ(state(id), "running");
  EXPECT_EQ(find(results(id), "after"), nullptr);
  // The test in progress at the stop is completed and its result stored.
  EXPECT_NE(find(results(id), "slow"), nullptr);
  EXPECT_TRUE(logged(Sprintf("Error running system check %d: the server is stopping", id)));
}

TEST_P(Runs, GroupsFollowTheEnvironmentsAndTheExecutionMode) {
  writeScript("python-restore-sandbox", "10-python.py", "");
  writeScript("base-sandbox", "10-id.sh", "");
  auto py = *::halyard::python::NewHoldPy("nearest");
  // Two installations in one environment must give two groups, in the order they were added.
  py->Add({versioning::NewInstallation("/opt/python/3.11.4/bin/python", *versioning::ParseVersion("3.11.4")),
           versioning::NewInstallation("/usr/bin/python3", *versioning::ParseVersion("3.12.1"))});
  auto env = cruntime::NewEnvironment("Local", "Local", "Local", "", r::DisabledHoldR(), py,
                                      scrivel::DisabledHoldScrivel(), tensorflow::DisabledHoldTensorFlow(), "", {},
                                      cruntime::EnvMatchingType{"any"});
  cfg_->Python.EnvironmentManagement = true;
  cfg_->Python.Externals = {"numpy", "scipy"};
  struct Case {
    std::string name;
    bool kubernetes;
    std::vector<std::string> groups;
  };
  const std::string full = env->FullName();
  // With Kubernetes only the base-sandbox group goes; the Python groups stay.
  for (const Case& c : std::vector<Case>{
           {"on host", false,
            {"server: ", "base-sandbox: ", "python-restore-sandbox: " + full + ", /opt/python/3.11.4/bin/python",
             "python-restore-sandbox: " + full + ", /usr/bin/python3"}},
           {"kubernetes", true,
            {"server: ", "python-restore-sandbox: " + full + ", /opt/python/3.11.4/bin/python",
             "python-restore-sandbox: " + full + ", /usr/bin/python3"}}}) {
    SCOPED_TRACE(c.name);
    cfg_->Kubernetes.Enabled = c.kubernetes;
    // The builders are left null: these tests are only listed, not run.
    CheckerDeps d;
    d.config = cfg_;
    d.environments = cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({env}));
    d.store = store_;
    auto checker = NewSystemChecker(d);
    ASSERT_TRUE(checker->UpdateTestList());
    std::vector<std::string> groups;
    int next = 0;
    for (const SystemCheckTestGroup& g : checker->ListGroups()) {
      // Groups made for an installation have exactly two arguments, the environment's name and the
      // executable; the others have none and end after the colon.
      groups.push_back(g.Name + ": " + (g.Args.empty() ? "" : g.Args[0] + ", " + g.Args[1]));
      // Ids must run on without a gap. On the host the server group takes 0 to 8, base-sandbox 9,
      // and the two Python groups 10 and 11.
      for (const SystemCheckTest& t : g.Tests) EXPECT_EQ(t.Id, next++) << t.Name;
    }
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(static_cast<int>(checker->ListTests().size()), next);
    // Copied, because ListTests returns a temporary list that is gone after this statement.
    const SystemCheckTest last = checker->ListTests().back();
    EXPECT_EQ(last.Name, "python");
    EXPECT_THAT(last.Args, ElementsAre("/usr/bin/python3", "true", "numpy,scipy"));
  }
}

TEST_P(Runs, TheLDAPSourcesTestComesWithTheLDAPProviderOnly) {
  for (const std::string provider : {"ldap", "password"}) {
    SCOPED_TRACE(provider);
    cfg_->Authentication.Provider = config::AuthProviderFromName(provider);
    CheckerDeps d;
    d.config = cfg_;
    d.environments = cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({}));
    d.store = store_;
    auto checker = NewSystemChecker(d);
    ASSERT_TRUE(checker->UpdateTestList());
    int ldap = 0;
    // Adds 1 for each match, so a test listed twice would show as 2.
    for (const auto& t : checker->ListTests()) ldap += t.Name == "halyard-ldap-groups-sources";
    EXPECT_EQ(ldap, provider == "ldap" ? 1 : 0);
  }
}

TEST_P(Runs, RestoreAndDocumentTestsGoByEachRInstallationAndRepository) {
  writeScript("stowaway-restore-sandbox", "10-r.R", "");
  // No extension, so the listing skips it; it must appear once per configured repository instead.
  writeScript("stowaway-restore-sandbox", "r-package-repository", "");
  writeScript("prosedown-sandbox", "10-render.R", "");
  auto r = *::halyard::r::NewHoldR("nearest");
  r->Add({versioning::NewInstallation("/usr/lib/R/bin/R", *versioning::ParseVersion("4.2.2"))});
  auto env = cruntime::NewEnvironment("Local", "Local", "Local", "", r, ::halyard::python::DisabledHoldPy(),
                                      scrivel::DisabledHoldScrivel(), tensorflow::DisabledHoldTensorFlow(), "", {},
                                      cruntime::EnvMatchingType{"any"});
  cfg_->RPackageRepository["CRAN"].URL = "https://cran.example/";
  CheckerDeps d;
  d.config = cfg_;
  d.environments = cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({env}));
  d.store = store_;
  // Makes a new checker at each call, over the same configuration object, so a change to cfg_
  // between calls is seen.
  auto listed = [&] {
    auto checker = NewSystemChecker(d);
    EXPECT_TRUE(checker->UpdateTestList());
    std::vector<std::string> made;
    for (const SystemCheckTestGroup& g : checker->ListGroups()) {
      // These groups do not depend on R, and leaving them out keeps the expected lists short.
      if (g.Name == "server" || g.Name == "base-sandbox") continue;
      for (const SystemCheckTest& t : g.Tests) {
        std::string args;
        for (const auto& a : t.Args) args += " " + a;
        made.push_back(g.Name + "/" + t.Name + args);
      }
    }
    return made;
  };
  // Without R nothing of either kind is made.
  EXPECT_THAT(listed(), ::testing::IsEmpty());
  cfg_->R.Enabled = true;
  // Within the restore group the scripts come before the repositories, and the document group
  // follows as the last maker's.
  EXPECT_THAT(listed(), ElementsAre("stowaway-restore-sandbox/r /usr/lib/R/bin/R",
                                    "stowaway-restore-sandbox/r-package-repository CRAN https://cran.example/",
                                    "prosedown-sandbox/render /usr/lib/R/bin/R"));
}

TEST_P(Runs, AMissingScriptsDirectoryStopsTheRebuildWithWhatWasMade) {
  // The checks that need no script are made before this directory is listed, so they are what
  // remains.
  fs::remove_all(checksDir() / "server");
  CheckerDeps d;
  d.config = cfg_;
  d.environments = cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({}));
  d.store = store_;
  auto checker = NewSystemChecker(d);
  Status st = checker->UpdateTestList();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("system-checks/server"));
  // The group is added only at the end of its maker, after the listing that fails here. Its four
  // tests are in the flat list all the same.
  EXPECT_TRUE(checker->ListGroups().empty());
  std::vector<std::string> made;
  for (const auto& t : checker->ListTests()) made.push_back(t.Name);
  EXPECT_THAT(made, ElementsAre("halyard-versions", "halyard-product-support", "halyard-deprecated-settings",
                                "halyard-notifications-config"));
}

// Parameterised tests run only once their suite is instantiated, and Runs needs its own line
// although it derives from StoreTests.
HALYARD_INSTANTIATE_BACKENDS(StoreTests);
HALYARD_INSTANTIATE_BACKENDS(Runs);

}  // namespace
}  // namespace halyard::systemcheck
