// Restores a bundle's R packages: R runs the installed restore script as a
// sandboxed job on the bundle's dependency lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/runas/owners.h"
#include "builders/builders.h"
#include "job/runners/context.h"
#include "util/crypt/session_tls.h"
#include "util/record_fields.h"
#include "zqlog/logger.h"

namespace halyard::util::crypt {
class CA;
}
namespace halyard::zqlog {
class DebugLogger;
}

namespace halyard::builders::r {

inline constexpr std::string_view kRestoreScript = "R/stowaway_restore.R";

// What the restore script reads from its standard input, one DCF line per
// field.
struct StowawayInput {
  std::string HalyardDir;
  std::string Version;
  std::string InstalledRVersion;
  std::string RLibraryDir;
  std::string StowawayCacheDir;
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string ExternalPackages;
  int64_t CompilationConcurrency = 0;
  std::string RepositoryOverrides;
  std::string SystemCheck;
  bool TestLoadBinaryPackages = false;
  bool RestoreUsesGitCredentials = false;
  std::string CrateyardURLRewriting;
  std::string CrateyardManylinuxVersion;
  std::string PackageRepositoryResolution;
  bool InjectOtelPackage = false;

  static constexpr auto Fields() {
    using util::Field;
    using S = StowawayInput;
    return std::tuple{Field("HalyardDir", &S::HalyardDir),
                      Field("Version", &S::Version),
                      Field("InstalledRVersion", &S::InstalledRVersion),
                      Field("RLibraryDir", &S::RLibraryDir),
                      Field("StowawayCacheDir", &S::StowawayCacheDir),
                      Field("HTTPProxy", &S::HTTPProxy),
                      Field("HTTPSProxy", &S::HTTPSProxy),
                      Field("ExternalPackages", &S::ExternalPackages),
                      Field("CompilationConcurrency", &S::CompilationConcurrency),
                      Field("RepositoryOverrides", &S::RepositoryOverrides),
                      Field("SystemCheck", &S::SystemCheck),
                      Field("TestLoadBinaryPackages", &S::TestLoadBinaryPackages),
                      Field("RestoreUsesGitCredentials", &S::RestoreUsesGitCredentials),
                      Field("CrateyardURLRewriting", &S::CrateyardURLRewriting),
                      Field("CrateyardManylinuxVersion", &S::CrateyardManylinuxVersion),
                      Field("PackageRepositoryResolution", &S::PackageRepositoryResolution),
                      Field("InjectOtelPackage", &S::InjectOtelPackage)};
  }
};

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

// The server's R.PackageRepositoryResolution unless the manifest names a
// valid one and the server is not strict; each choice is logged.
std::string GetRPackageRepositoryResolution(job::jogger::SimpleLogger& logger, const manifest::Manifest& m,
                                            const config::Configuration& cfg);

// The restore script's input from the configuration and the build.
StowawayInput NewStowawayInput(const config::Configuration& cfg, const BuildMetadata& meta,
                               const versioning::Version& rVersion, const std::string& runtimeDir,
                               const std::string& rLibraryDir, const std::string& cacheDir,
                               const std::vector<std::string>& systemCheck, std::string resolution);

// A throw-away restore for the system checks: its captured log and error.
std::pair<std::string, std::optional<Error>> BuilderSystemCheck(apps::runas::OwnersService& owners, Builder& builder,
                                                                const std::vector<std::string>& systemCheck,
                                                                const config::Configuration& cfg,
                                                                const cruntime::CompatibleEnvironment& compatible);

}  // namespace halyard::builders::r
