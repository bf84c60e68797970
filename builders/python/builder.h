// Restores a bundle's Python packages: the build script runs under the
// chosen interpreter as a sandboxed job and makes a shared environment.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/runas/owners.h"
#include "builders/builders.h"
#include "job/runners/context.h"
#include "util/crypt/session_tls.h"
#include "zqlog/logger.h"

namespace halyard::util::crypt {
class CA;
}
namespace halyard::zqlog {
class DebugLogger;
}

namespace halyard::builders::python {

inline constexpr std::string_view kBuildScript = "python/build_environment.py";

struct BuilderDeps {
  std::shared_ptr<zqlog::Logger> serviceLgr;
  std::shared_ptr<zqlog::DebugLogger> debugLgr;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<util::crypt::CA> ca;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider;
  std::shared_ptr<apps::runas::OwnersService> ownersService;
  std::shared_ptr<job::runners::Context> runnerCtx;
};

std::shared_ptr<Builder> NewBuilder(BuilderDeps deps);
std::shared_ptr<Builder> NewNoOpBuilder();

// The build script's input as JSON, keys in their fixed order.
std::string encodePythonInput(const config::Configuration& cfg, const manifest::Manifest& m,
                              const versioning::Version& pyVersion, const std::string& environmentCacheDir,
                              bool isRebuild, const std::vector<std::string>& systemCheck);

// Creates <bundle>/python for the build account and opens up its tree,
// never following a link: content can write there.
[[nodiscard]] Status prepareBundlePythonDir(const std::string& bundleDir, const job::mounts::Owners& owners);

// A throw-away build of m by builder for the system checks: its captured
// log and error.
std::pair<std::string, std::optional<Error>> SystemCheckBuild(apps::runas::OwnersService& owners, Builder& builder,
                                                              const std::vector<std::string>& systemCheck,
                                                              const config::Configuration& cfg,
                                                              const cruntime::CompatibleEnvironment& compatible,
                                                              const manifest::Manifest& m);

// A throw-away build for the system checks: its captured log and error.
std::pair<std::string, std::optional<Error>> BuilderSystemCheck(apps::runas::OwnersService& owners, Builder& builder,
                                                                const std::vector<std::string>& systemCheck,
                                                                const config::Configuration& cfg,
                                                                const cruntime::CompatibleEnvironment& compatible);

}  // namespace halyard::builders::python
