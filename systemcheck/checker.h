// The system checker: assembles the groups of tests from the configuration,
// the execution environments and the installed check scripts, and runs all
// of them for one run, storing a result per test. The poller drives it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "systemcheck/selftest_store.h"
#include "systemcheck/tests.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::cruntime {
class Environments;
}
namespace halyard::job::runners {
struct Context;
}
namespace halyard::util::crypt {
class CA;
class SessionTLSProvider;
}  // namespace halyard::util::crypt

namespace halyard::systemcheck {

struct SystemCheckTest {
  // The position in the flat list of all tests, from 0.
  int Id = 0;
  std::string Name;
  std::vector<std::string> Args;
  std::shared_ptr<SystemCheckTestable> Runner;
};

struct SystemCheckTestGroup {
  int Id = 0;
  std::string Name;
  // What the group was made for, such as an environment and an executable.
  std::vector<std::string> Args;
  std::vector<SystemCheckTest> Tests;
};

class SystemChecker {
 public:
  virtual ~SystemChecker() = default;
  virtual std::vector<SystemCheckTestGroup> ListGroups() const = 0;
  virtual std::vector<SystemCheckTest> ListTests() const = 0;
  // Runs every test of the current groups for the run and stores their
  // results, reading the run again before each one so that a deleted run
  // stops; ends by marking it "done". A store failure stops the run, which
  // then stays "running".
  [[nodiscard]] virtual Status RunTests(int64_t runId) = 0;
  // Rebuilds the groups with the five makers in order; a failing maker
  // stops the rebuild, the lists keeping what was made before it.
  [[nodiscard]] virtual Status UpdateTestList() = 0;
  // Ends every run in progress before its next test, for shutdown: such a
  // run fails with ErrStopped and stays "running" until the next start
  // cancels it.
  virtual void StopRuns() = 0;
};

extern const Error ErrStopped;

struct CheckerDeps {
  // The configuration the tests see; the published one at each rebuild
  // when null.
  std::shared_ptr<const config::Configuration> config;
  std::shared_ptr<cruntime::Environments> environments;
  std::shared_ptr<builders::Builder> pyBuilder;
  std::shared_ptr<builders::Builder> rBuilder;
  std::shared_ptr<job::runners::Context> runnerCtx;
  std::shared_ptr<store::Store> store;
  // Where runs and results go; over store when null.
  std::shared_ptr<SelfTestStore> selfTests;
  std::shared_ptr<const util::crypt::CA> ca;
  std::shared_ptr<apps::runas::OwnersService> ownersService;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider;
  // The limit of each script run on the host or in the sandbox.
  Duration scriptTimeLimit;
};

std::shared_ptr<SystemChecker> NewSystemChecker(CheckerDeps deps);

}  // namespace halyard::systemcheck
