// The execution environments of the process and the providers behind them:
// a fixed list for on-host execution (the host, "Local"), the database for
// off-host execution. ConfigureEnvironments picks one at start-up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "cruntime/environment.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/context.h"
#include "util/errors.h"
#include "versioning/constraint.h"
#include "zqlog/logger.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::cruntime {

// What content needs of an environment.
struct EnvironmentRequirements {
  std::string Identifier;
  // "Local" for the host, "Kubernetes" off host.
  std::string ClusterName;
  std::string ImageName;
  // Carried for the caller; the search ignores it.
  std::string AppMode;
  versioning::VersionConstraint RVersionConstraint;
  versioning::VersionConstraint PythonVersionConstraint;
  versioning::VersionConstraint ScrivelVersionConstraint;
  versioning::VersionConstraint TensorFlowVersionConstraint;

  // "R version 4.3.2 and Python version 3.11.4", or "no interpreter
  // constraints".
  std::string Details() const;
};

// An environment chosen for a build, with the installation its holders
// matched for each constraint (nullptr where none was asked).
struct CompatibleEnvironment {
  // As the search saw them.
  EnvironmentRequirements Requirements;
  EnvironmentPtr Environment;
  versioning::InstallationPtr R;
  versioning::InstallationPtr Python;
  versioning::InstallationPtr Scrivel;
  versioning::InstallationPtr TensorFlow;

  // "<full name> with Python version 3.11.4 from /usr/bin/python3".
  std::string Details() const;
};

class EnvironmentProvider {
 public:
  virtual ~EnvironmentProvider() = default;
  [[nodiscard]] virtual Result<std::vector<EnvironmentPtr>> All() const = 0;
  // The candidates the owner may use, in their order;
  // ErrPermissionDeniedContentOwner when none is left.
  [[nodiscard]] virtual Result<std::vector<CompatibleEnvironment>> FilterByOwnerPermissions(
      const std::vector<CompatibleEnvironment>& compatible, const store::UserRecord& owner) const = 0;
  // nullptr when there is none; an error only when the look-up failed.
  [[nodiscard]] virtual Result<EnvironmentPtr> Get(const std::string& identifier) const = 0;
};

class Environments {
 public:
  virtual ~Environments() = default;
  [[nodiscard]] virtual Result<std::vector<EnvironmentPtr>> All() const = 0;
  // nullptr when there is none.
  [[nodiscard]] virtual Result<EnvironmentPtr> Get(const std::string& identifier) const = 0;
  virtual const EnvironmentProvider& Provider() const = 0;
};

std::shared_ptr<Environments> NewEnvironments(std::shared_ptr<EnvironmentProvider> provider);
// A fixed list; Get is exact and case-sensitive, FilterByOwnerPermissions
// keeps nothing.
std::shared_ptr<EnvironmentProvider> NewMemoryEnvironmentProvider(std::vector<EnvironmentPtr> envs);

// Reads environments afresh from the store on every call, with the runtime
// switches and matching names fixed at creation.
struct DBProviderSettings {
  bool pyEnabled = false;
  std::string pyMatching;
  bool scrivelEnabled = false;
  std::string scrivelMatching;
  bool rEnabled = false;
  std::string rMatching;
  bool tfEnabled = false;
};
std::shared_ptr<EnvironmentProvider> NewDBEnvironmentProvider(std::shared_ptr<store::Store> cstore,
                                                              DBProviderSettings settings);
DBProviderSettings DBProviderSettingsFrom(const config::Configuration& cfg);

class EnvironmentLoader {
 public:
  virtual ~EnvironmentLoader() = default;
  [[nodiscard]] virtual Result<std::vector<EnvironmentPtr>> LoadFromClusterDefinitions(
      zqlog::Logger& logger, const config::Configuration& cfg) = 0;
  [[nodiscard]] virtual Result<std::vector<EnvironmentPtr>> LoadFromLocalEnvironment(
      zqlog::Logger& logger, const config::Configuration& cfg) = 0;
};

// Probes the host through runner (the start-up command runner), which must
// outlive the loader.
std::unique_ptr<EnvironmentLoader> NewDefaultEnvironmentLoader(commands::CommandRunner& runner);

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  virtual void Watch(const Context& ctx) = 0;
};

struct ConfiguredEnvironments {
  std::shared_ptr<Environments> environments;
  std::shared_ptr<Reconciler> reconciler;
};

// The start-up step: the host environment for on-host execution, else the
// database with a bootstrap from the cluster definitions into an empty
// table.
[[nodiscard]] Result<ConfiguredEnvironments> ConfigureEnvironments(zqlog::Logger& logger,
                                                                   std::shared_ptr<store::Store> cstore,
                                                                   const config::Configuration& cfg,
                                                                   EnvironmentLoader& loader);

// Creates records only while the table is still empty inside the
// transaction; the number created.
[[nodiscard]] Result<int64_t> createEnvironmentsIfNoneExist(store::Store& cstore,
                                                            std::vector<store::EnvironmentRecord>& records);

// The environments of one cluster-definition file, in file order.
[[nodiscard]] Result<std::vector<EnvironmentPtr>> readClusterFile(const std::string& path,
                                                                  const DBProviderSettings& runtimes);
// The environment of a stored record.
[[nodiscard]] Result<EnvironmentPtr> environmentFromRecord(const store::EnvironmentRecord& rec,
                                                           const DBProviderSettings& runtimes);

}  // namespace halyard::cruntime
