// Self-test renders: a system check that renders a generated document the
// way a real report renders, to prove that an R installation, its sandbox
// and pandoc work end to end. The system checker builds one runner per
// check; a self-test publishes, activates and mails nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/runas/owners.h"
#include "cruntime/environments.h"
#include "job/runners/context.h"
#include "reports/execution.h"
#include "util/errors.h"

namespace halyard {
namespace config {
class Configuration;
}
namespace store {
class Store;
}
namespace util::crypt {
class CA;
class SessionTLSProvider;
}  // namespace util::crypt
namespace zqlog {
class DebugLogger;
}
}  // namespace halyard

namespace halyard::reports {

// What a self-test returns: the render's "system", "stdout" and "stderr"
// lines at info level and above, one per line, and the render's error.
struct SystemCheckResult {
  std::string Log;
  Status Err;
};

// Runs the started render and waits for it; the package-level hook that
// SystemCheckRunner::Run calls, replaceable in tests.
using ReportSystemCheckFunc =
    std::function<Status(ReportRunner& runner, const std::vector<std::string>& systemCheck)>;
extern ReportSystemCheckFunc RunReportSystemCheck;

struct SystemCheckRunner {
  std::shared_ptr<const config::Configuration> cfg;
  std::shared_ptr<cruntime::Environments> environments;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const util::crypt::CA> ca;
  std::shared_ptr<apps::runas::OwnersService> ownersService;
  // The debug region "rproc".
  std::shared_ptr<zqlog::DebugLogger> rprocDebugLogger;
  std::shared_ptr<job::runners::Context> runnerCtx;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider;

  // Renders a throw-away bundle of content 0, bundle 0 with systemCheck
  // (the check script's full path, then the R executable's) as the render
  // input's checks, in compatible's environment with its R and, when
  // given, its Python. The bundle directory is removed on every way out; a
  // failure before the render comes with an empty log.
  SystemCheckResult Run(const std::vector<std::string>& systemCheck,
                        const cruntime::CompatibleEnvironment& compatible) const;
};

namespace internal {
// A new directory of 12 random characters (0750, RunAs and the shared
// group) in content 0, bundle 0's bundle directory, holding the manifest
// and, with Python, the "python/env" link to its prefix.
[[nodiscard]] Result<std::string> createSystemCheckDirectory(const config::Configuration& cfg,
                                                             apps::runas::OwnersService& ownersService,
                                                             const versioning::InstallationPtr& rInstall,
                                                             const versioning::InstallationPtr& pyInstall);
// The self-test's AppSpec: what a worker is started from.
worker::AppSpec newSystemCheckAppSpec(const config::Configuration& cfg, const std::string& directory,
                                      const cruntime::CompatibleEnvironment& compatible);
}  // namespace internal

}  // namespace halyard::reports
