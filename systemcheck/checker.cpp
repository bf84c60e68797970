/*
 * Turns the configuration, the environments and the check scripts on disk into groups of tests,
 * and runs those groups for a stored run. UpdateTestList lets the makers fill a local testList and
 * then swaps it in under mu_; RunTests works on a copy of the groups, so a rebuild during a run
 * does not change that run. Call UpdateTestList first: with no groups a run ends "done" without a
 * single result. StopRuns only sets a flag, which RunTests reads between tests.
 */
#include "systemcheck/checker.h"

#include <atomic>
#include <functional>
#include <utility>

#include "commands/commands.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "logger/debug/regions.h"
#include "project/project.h"
#include "store/store.h"
#include "zqlog/debug_logger.h"
#include "util/fmt.h"

namespace halyard::systemcheck {
namespace {

// An empty part still gets its separator: {"Server.Address", ""} with ", " gives "Server.Address,
// ". An empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : std::string(sep)) + parts[i];
  return out;
}

// The lists one rebuild fills: a test's id is the length of the flat list
// when it is made, a group's the number of groups.
struct testList {
  std::vector<SystemCheckTestGroup> groups;
  std::vector<SystemCheckTest> tests;

  // Puts the test in the flat list and in group, both copies sharing one runner. Ids run on across
  // groups: after a first group of 9 tests (0 to 8), the next group's first test gets 9. The flat
  // list has the test at once, even if its group is never added.
  void addTest(SystemCheckTestGroup& group, std::string name, std::vector<std::string> args,
               std::shared_ptr<SystemCheckTestable> runner) {
    SystemCheckTest t{static_cast<int>(tests.size()), std::move(name), std::move(args), std::move(runner)};
    tests.push_back(t);
    group.Tests.push_back(std::move(t));
  }
  // Call it after the group's last addTest, since the group is moved away here. The 0 the makers
  // give as Id is replaced.
  void addGroup(SystemCheckTestGroup group) {
    group.Id = static_cast<int>(groups.size());
    groups.push_back(std::move(group));
  }
};

class defaultSystemChecker final : public SystemChecker {
 public:
  explicit defaultSystemChecker(CheckerDeps d) : d_(std::move(d)) {
    if (!d_.selfTests) d_.selfTests = NewSelfTestStore(d_.store);
    // A zero or negative limit means "not set" and takes the startup limit instead.
    if (d_.scriptTimeLimit.ns <= 0) d_.scriptTimeLimit = Duration(commands::kStartupTimeLimit);
  }

  std::vector<SystemCheckTestGroup> ListGroups() const override {
    std::lock_guard lock(mu_);
    return groups_;
  }
  std::vector<SystemCheckTest> ListTests() const override {
    std::lock_guard lock(mu_);
    return tests_;
  }

  Status UpdateTestList() override {
    // Read afresh at each rebuild when no fixed configuration was given. cfg_ is written and used
    // by the makers outside mu_, so rebuilds must come one at a time.
    cfg_ = d_.config ? d_.config : config::Config();
    testList list;
    Status st = Ok();
    using maker = Status (defaultSystemChecker::*)(testList&);
    // The order here is the order of the groups, and so of their ids and of the tests in a run.
    for (maker m : {&defaultSystemChecker::makeLocalServerTests, &defaultSystemChecker::makeCellwardenTests,
                    &defaultSystemChecker::makePythonBuildSandboxTests, &defaultSystemChecker::makeRBuildSandboxTests,
                    &defaultSystemChecker::makeProsedownSandboxTests}) {
      st = (this->*m)(list);
      if (!st) break;
    }
    // Locked only for the swap, so listing does not wait while the makers read directories and
    // environments. After a failure the flat list can hold tests whose group was not added;
    // RunTests goes by groups and does not run them.
    std::lock_guard lock(mu_);
    groups_ = std::move(list.groups);
    tests_ = std::move(list.tests);
    return st;
  }

  Status RunTests(int64_t runId) override {
    const std::vector<SystemCheckTestGroup> groups = ListGroups();
    for (const SystemCheckTestGroup& group : groups) {
      for (const SystemCheckTest& test : group.Tests) {
        // Read before each test, not after the last one: a stop that arrives during the final test
        // still lets the run end "done".
        if (stopped_.load()) return Unexpected(ErrStopped);
        // An error here comes from the store. A test that fails is a stored result, and the run
        // goes on.
        HY_TRY(runOne(runId, group, test));
      }
    }
    // Reads the record again and changes only State, so the other fields are written back as the
    // store now has them. A run deleted since the last result ends in an error here.
    HY_TRY_ASSIGN(store::SelfTestRunRecord run, d_.selfTests->GetSelfTestRun(runId));
    run.State = std::string(store::SelfTestRunStateDone);
    return d_.selfTests->UpdateSelfTestRun(run);
  }

  void StopRuns() override { stopped_.store(true); }

 private:
  // Runs the test first and looks the run up afterwards, because a test can take long enough for
  // the run to be deleted meanwhile. The outcome's error goes into the result's Error text and is
  // not returned.
  Status runOne(int64_t runId, const SystemCheckTestGroup& group, const SystemCheckTest& test) {
    TestOutcome outcome = test.Runner->RunTest(test.Args);
    store::SelfTestResultRecord result;
    result.RunId = runId;
    result.TestName = test.Name;
    result.TestArgs = join(test.Args, ", ");
    result.GroupName = group.Name;
    result.GroupArgs = join(group.Args, ", ");
    result.Passed = outcome.passed;
    result.Output = std::move(outcome.output);
    if (outcome.err) result.Error = outcome.err->Message();
    // A run deleted meanwhile stops here, before its next result.
    HY_TRY(d_.selfTests->GetSelfTestRun(runId));
    return d_.selfTests->CreateSelfTestResult(result);
  }

  Status makeLocalServerTests(testList& list) {
    SystemCheckTestGroup group{0, "server", {}, {}};
    list.addTest(group, "halyard-versions", {}, NewHostVersionsTest(d_.store));
    list.addTest(group, "halyard-product-support", {}, NewEndOfSupportTest(project::Version()));
    list.addTest(group, "halyard-deprecated-settings", {}, NewConfigurationTest(cfg_));
    list.addTest(group, "halyard-notifications-config", {}, NewNotificationsConfigTest(cfg_, d_.store));
    if (cfg_->Authentication.Provider.Name() == "ldap") {
      list.addTest(group, "halyard-ldap-groups-sources", {}, NewLDAPConsistentGroupSourceTest(cfg_));
    }
    // When the directory cannot be listed, the tests made above stay in the flat list but the
    // "server" group is not added.
    HY_TRY_ASSIGN(auto scripts, listSystemCheckScripts("server"));
    for (const systemCheckScript& s : scripts) {
      // Each script gets the data directory as its argument.
      list.addTest(group, s.Name, {cfg_->Server.DataDir}, NewServerTest(s.Path, d_.scriptTimeLimit));
    }
    list.addTest(group, "database-latency", {}, NewDatabaseLatencyTest(d_.store));
    list.addTest(group, "queue-depth", {}, NewServerQueueTest(d_.store));
    // Named by path because the listing takes only files ending in .sh, .py or .R; this script has
    // no extension and would be left out.
    const std::string connectivity = scriptsDirectory("server") + "/self-connectivity";
    const std::pair<std::string, std::string> addresses[] = {
        {"Server.Address", cfg_->Server.Address},
        {"HTTP.Listen", listenAddrToURL(cfg_->HTTP.Listen, "http")},
        {"HTTPS.Listen", listenAddrToURL(cfg_->HTTPS.Listen, "https")},
    };
    // Three tests share one name; the label in their arguments tells them apart.
    for (const auto& [label, address] : addresses) {
      list.addTest(group, "self-connectivity", {label, address}, NewServerTest(connectivity, d_.scriptTimeLimit));
    }
    list.addGroup(std::move(group));
    return Ok();
  }

  Status makeCellwardenTests(testList& list) {
    // With Kubernetes execution no group is made, and the script directory need not exist.
    if ((cfg_->Launcher.Enabled && cfg_->Launcher.Kubernetes) || cfg_->Kubernetes.Enabled) return Ok();
    SystemCheckTestGroup group{0, "base-sandbox", {}, {}};
    HY_TRY_ASSIGN(auto scripts, listSystemCheckScripts("base-sandbox"));
    for (const systemCheckScript& s : scripts) {
      list.addTest(group, s.Name, {}, NewCellwardenTest(cfg_, s.Path, d_.scriptTimeLimit));
    }
    list.addGroup(std::move(group));
    return Ok();
  }

  // Calls each with the group's scripts for every Python (or R)
  // installation of every environment, in the holders' order.
  using installationVisitor = std::function<void(const std::vector<systemCheckScript>&, const cruntime::EnvironmentPtr&,
                                                 const versioning::InstallationPtr&)>;
  // Lists the scripts before the environments, so a missing script directory is an error even with
  // no installation to check. Two environments with two and one installations give three calls of
  // each.
  Status forEachInstallation(std::string_view group, bool python, const installationVisitor& each) {
    HY_TRY_ASSIGN(auto scripts, listSystemCheckScripts(group));
    HY_TRY_ASSIGN(auto envs, d_.environments->All());
    for (const cruntime::EnvironmentPtr& env : envs) {
      const auto holder = python ? env->Python() : env->R();
      // An environment without a holder for the language is passed over, not an error.
      if (!holder) continue;
      for (const versioning::InstallationPtr& inst : holder->All()) each(scripts, env, inst);
    }
    return Ok();
  }

  Status makePythonBuildSandboxTests(testList& list) {
    return forEachInstallation("python-restore-sandbox", true, [&](const auto& scripts, const auto& env,
                                                                   const auto& inst) {
      // One object per installation, shared by the tests of its group.
      auto compatible = std::make_shared<cruntime::CompatibleEnvironment>();
      compatible->Environment = env;
      compatible->Python = inst;
      SystemCheckTestGroup group{0, "python-restore-sandbox", {env->FullName(), inst->Executable()}, {}};
      // The same three arguments for each script: executable, "true" or "false", and the externals
      // joined without a space, as in "numpy,scipy".
      const std::vector<std::string> args = {inst->Executable(), cfg_->Python.EnvironmentManagement ? "true" : "false",
                                             join(cfg_->Python.Externals, ",")};
      for (const systemCheckScript& s : scripts) {
        list.addTest(group, s.Name, args,
                     NewPythonBuilderTest(cfg_, d_.ownersService, d_.pyBuilder, s.Path, compatible));
      }
      list.addGroup(std::move(group));
    });
  }

  Status makeRBuildSandboxTests(testList& list) {
    // Returns before the listing, so without R the script directory may be missing.
    if (!cfg_->R.Enabled) return Ok();
    // Has no extension either, so the listing skips it and it runs only through the repository
    // loop below.
    const std::string repositoryCheck = scriptsDirectory("stowaway-restore-sandbox") + "/r-package-repository";
    return forEachInstallation("stowaway-restore-sandbox", false, [&](const auto& scripts, const auto& env,
                                                                      const auto& inst) {
      auto compatible = std::make_shared<cruntime::CompatibleEnvironment>();
      compatible->Environment = env;
      compatible->R = inst;
      SystemCheckTestGroup group{0, "stowaway-restore-sandbox", {env->FullName(), inst->Executable()}, {}};
      for (const systemCheckScript& s : scripts) {
        list.addTest(group, s.Name, {inst->Executable()},
                     NewRBuilderTest(cfg_, d_.ownersService, d_.rBuilder, s.Path, compatible));
      }
      // Repeated for each R installation: two installations and three repositories make six tests.
      for (const auto& [name, repo] : cfg_->RPackageRepository) {
        list.addTest(group, "r-package-repository", {name, repo.URL},
                     NewRBuilderTest(cfg_, d_.ownersService, d_.rBuilder, repositoryCheck, compatible));
      }
      list.addGroup(std::move(group));
    });
  }

  Status makeProsedownSandboxTests(testList& list) {
    if (!cfg_->R.Enabled) return Ok();
    reports::SystemCheckRunner runner;
    runner.cfg = cfg_;
    runner.environments = d_.environments;
    runner.store = d_.store;
    runner.ca = d_.ca;
    runner.ownersService = d_.ownersService;
    runner.rprocDebugLogger = zqlog::NewDebugLogger(logger::debug::RProc);
    runner.runnerCtx = d_.runnerCtx;
    runner.sessionTLSProvider = d_.sessionTLSProvider;
    return forEachInstallation("prosedown-sandbox", false, [&](const auto& scripts, const auto& env,
                                                               const auto& inst) {
      auto compatible = std::make_shared<cruntime::CompatibleEnvironment>();
      compatible->Environment = env;
      compatible->R = inst;
      // These tests may use Python next to R, so the environment's latest one is added when it has
      // a Python holder.
      if (const auto py = env->Python()) compatible->Python = py->Latest();
      SystemCheckTestGroup group{0, "prosedown-sandbox", {env->FullName(), inst->Executable()}, {}};
      for (const systemCheckScript& s : scripts) {
        list.addTest(group, s.Name, {inst->Executable()}, NewProsedownTest(runner, s.Path, compatible));
      }
      list.addGroup(std::move(group));
    });
  }

  CheckerDeps d_;
  // The configuration of the last rebuild; tests made then hold it too.
  std::shared_ptr<const config::Configuration> cfg_;
  // Atomic because StopRuns is called from another thread than the run's. It is not reset, so
  // later runs on this checker stop at their first test.
  std::atomic<bool> stopped_{false};
  // Guards groups_ and tests_; mutable so that the const list methods can lock it.
  mutable std::mutex mu_;
  std::vector<SystemCheckTestGroup> groups_;
  std::vector<SystemCheckTest> tests_;
};

}  // namespace

const Error ErrStopped = errors::New("the server is stopping");

std::shared_ptr<SystemChecker> NewSystemChecker(CheckerDeps deps) {
  return std::make_shared<defaultSystemChecker>(std::move(deps));
}

}  // namespace halyard::systemcheck
