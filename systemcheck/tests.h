// The tests a system-check run executes: the ones built into the server and
// the ones that run the installed check scripts, on the host, in the
// sandbox or inside a throw-away Python build.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/system_check.h"
#include "store/queue.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::store {
class Store;
}
namespace halyard::apps::runas {
class OwnersService;
}
namespace halyard::builders {
class Builder;
}
namespace halyard::cruntime {
struct CompatibleEnvironment;
}

namespace halyard::systemcheck {

// What one test reports. A test may fail with or without an error; either
// way it has not passed.
struct TestOutcome {
  bool passed = false;
  std::string output;
  std::optional<Error> err;
};

class SystemCheckTestable {
 public:
  virtual ~SystemCheckTestable() = default;
  virtual TestOutcome RunTest(const std::vector<std::string>& args) = 0;
};

// One installed check script.
struct systemCheckScript {
  std::string Name;
  std::string Path;
  friend bool operator==(const systemCheckScript&, const systemCheckScript&) = default;
};

// The directory of one group's scripts: scripts/system-checks/<group> under
// the installation root.
std::string scriptsDirectory(std::string_view group);

// The ".sh", ".py" and ".R" files of scripts/system-checks/<group>, in name
// order, each named after its file without the extension and, when that
// holds a "-", only what follows the first one. A missing directory is the
// error of reading it.
[[nodiscard]] Result<std::vector<systemCheckScript>> listSystemCheckScripts(std::string_view group);

// "http://localhost:3939" for ":3939" and "http"; an empty address stays
// empty.
std::string listenAddrToURL(std::string_view address, std::string_view protocol);

// The rule over seven timings of one database round trip each.
TestOutcome latencyOutcome(std::vector<Duration> timings);
// The queue listing and its rule: at most 20 items pass.
TestOutcome queueOutcome(const std::vector<store::QueueItem>& items);

// The built-in tests.
std::shared_ptr<SystemCheckTestable> NewHostVersionsTest(std::shared_ptr<store::Store> store);
std::shared_ptr<SystemCheckTestable> NewEndOfSupportTest(std::string projectVersion);
std::shared_ptr<SystemCheckTestable> NewConfigurationTest(std::shared_ptr<const config::Configuration> cfg);
std::shared_ptr<SystemCheckTestable> NewNotificationsConfigTest(std::shared_ptr<const config::Configuration> cfg,
                                                                std::shared_ptr<store::Store> store);
std::shared_ptr<SystemCheckTestable> NewLDAPConsistentGroupSourceTest(std::shared_ptr<const config::Configuration> cfg);
std::shared_ptr<SystemCheckTestable> NewDatabaseLatencyTest(std::shared_ptr<store::Store> store);
std::shared_ptr<SystemCheckTestable> NewServerQueueTest(std::shared_ptr<store::Store> store);

// The script tests. Both run under timeLimit: a script still running then
// is killed and fails with its output so far and an error naming the limit.
// The server test runs `bash -c` with the quoted path and arguments as the
// server's own account.
std::shared_ptr<SystemCheckTestable> NewServerTest(std::string testPath, Duration timeLimit);
// Sources the script with bash in the sandbox as Applications.RunAs, with
// an empty environment.
std::shared_ptr<SystemCheckTestable> NewCellwardenTest(std::shared_ptr<const config::Configuration> cfg,
                                                       std::string testPath, Duration timeLimit);
// A throw-away Python environment build that runs the script with the
// test's arguments.
std::shared_ptr<SystemCheckTestable> NewPythonBuilderTest(std::shared_ptr<const config::Configuration> cfg,
                                                          std::shared_ptr<apps::runas::OwnersService> owners,
                                                          std::shared_ptr<builders::Builder> pyBuilder,
                                                          std::string testPath,
                                                          std::shared_ptr<const cruntime::CompatibleEnvironment>
                                                              compatible);
// The same with a throw-away R package restore.
std::shared_ptr<SystemCheckTestable> NewRBuilderTest(std::shared_ptr<const config::Configuration> cfg,
                                                     std::shared_ptr<apps::runas::OwnersService> owners,
                                                     std::shared_ptr<builders::Builder> rBuilder, std::string testPath,
                                                     std::shared_ptr<const cruntime::CompatibleEnvironment> compatible);
// A throw-away literate document rendered by runner in the compatible
// environment, with the script and the test's arguments as its checks.
std::shared_ptr<SystemCheckTestable> NewProsedownTest(reports::SystemCheckRunner runner, std::string testPath,
                                                      std::shared_ptr<const cruntime::CompatibleEnvironment> compatible);

}  // namespace halyard::systemcheck
