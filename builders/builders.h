// Turning a bundle into something that can run: what it needs, which
// environment fits, the builders that apply, and the build state recorded
// on the bundle and content rows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cruntime/environments.h"
#include "job/jogger/jogger.h"
#include "job/mounts/mounts.h"
#include "job/runners/config.h"
#include "logparser/logparser.h"
#include "manifest/manifest.h"
#include "store/bundle_record.h"
#include "store/guid.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "worker/apptypes/app_mode.h"
#include "zqlog/logger.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::builders {

using JobLog = std::shared_ptr<job::jogger::Logger>;

extern const Error UnsupportedAppModeErr;  // "Unsupported App Mode."
extern const Error NoBundleToRebuildErr;   // "No bundle to rebuild."
extern const Error RNotAttachedErr;

// A build failure explained by the log parser; the manager writes it to the
// job log.
class LoggedBuildError final : public ErrorDetail {
 public:
  explicit LoggedBuildError(logparser::LoggedError e) : error(std::move(e)) {}
  std::string Message() const override { return error.Error(); }
  logparser::LoggedError error;
};
Error NewLoggedBuildError(logparser::LoggedError e);

class BuildMetadata {
 public:
  BuildMetadata() = default;
  BuildMetadata(int64_t appId, std::string appGuid, worker::apptypes::AppMode appMode, store::UserRecord owner,
                bool createContainer, std::optional<store::GUID> defaultEnvIdentifier,
                std::optional<std::string> defaultImageName, std::optional<bool> defaultEnvManagementR,
                std::optional<bool> defaultEnvManagementPy);
  int64_t AppId() const { return appId; }
  const std::string& AppGuid() const { return appGuid; }
  worker::apptypes::AppMode AppMode() const { return appMode; }
  bool TraceCollectionEnabled() const { return traceCollectionEnabled; }
  void SetTraceCollectionEnabled(bool v) { traceCollectionEnabled = v; }

  int64_t appId = 0;
  std::string appGuid;
  worker::apptypes::AppMode appMode;
  store::UserRecord owner;
  bool createContainer = false;
  std::optional<store::GUID> defaultEnvIdentifier;
  std::optional<std::string> defaultImageName;
  std::optional<bool> defaultEnvManagementR;
  std::optional<bool> defaultEnvManagementPy;
  bool traceCollectionEnabled = false;
};

// A stored content record's metadata, owner given (createContainer off).
BuildMetadata BuildMetadataFromApp(const store::AppRecord& app, const store::UserRecord& owner);

struct Requirements {
  cruntime::EnvironmentRequirements EnvironmentRequirements;
  bool CreateContainer = false;
  bool REnvironmentManagement = false;
  bool PythonEnvironmentManagement = false;

  std::string Details() const { return EnvironmentRequirements.Details(); }
};

[[nodiscard]] Result<Requirements> requirementsFor(const config::Configuration& cfg, job::jogger::SimpleLogger& log,
                                                   const job::runners::Config& runnerCtx, const BuildMetadata& meta,
                                                   const manifest::Manifest& m);
[[nodiscard]] Status validateRequirements(const config::Configuration& cfg, const Requirements& req);
std::pair<std::string, std::string> resolveTargetEnvironment(const config::Configuration& cfg,
                                                             job::jogger::SimpleLogger& log,
                                                             const BuildMetadata& meta, const manifest::Manifest& m);
[[nodiscard]] Result<bool> needsRRuntime(const BuildMetadata& meta, const manifest::Manifest& m);

class Builder {
 public:
  virtual ~Builder() = default;
  [[nodiscard]] virtual Status Build(JobLog lgr, const cruntime::CompatibleEnvironment& compatible,
                                     const BuildMetadata& meta, store::BundleRecord bundle,
                                     const manifest::Manifest& m, bool isRebuild,
                                     const std::vector<std::string>& systemCheck) = 0;
  virtual bool Buildable(const Requirements& req) const = 0;
};

// A builder whose work is not part of this server: it accepts what its real
// counterpart would and fails the build naming the kind of content.
std::shared_ptr<Builder> NewInactiveBuilder(std::string kind, std::function<bool(const Requirements&)> accepts);
// The requirements the R, Scrivel, TensorFlow and buildpack builders take.
bool AcceptsRRestore(const Requirements& req);
bool AcceptsRNoOp(const Requirements& req);
bool AcceptsScrivel(const Requirements& req);
bool AcceptsTensorFlow(const Requirements& req);
bool AcceptsBuildpack(const Requirements& req);

// The server's builders in the order they run. Rows for kinds of content
// this server does not build are inactive: they are logged at start and
// fail the builds they would accept.
struct BuilderRow {
  std::string name;
  std::shared_ptr<Builder> builder;  // null for an inactive row
  std::string kind;                  // what an inactive row names
  std::function<bool(const Requirements&)> accepts;
};
// A null builder leaves its row inactive.
// The buildpack row exists only with containerization, last.
std::vector<BuilderRow> DefaultBuilderRows(std::shared_ptr<Builder> pythonNoOp, std::shared_ptr<Builder> python,
                                           bool containerization, std::shared_ptr<Builder> rNoOp = nullptr,
                                           std::shared_ptr<Builder> r = nullptr,
                                           std::shared_ptr<Builder> scrivel = nullptr,
                                           std::shared_ptr<Builder> tensorflow = nullptr,
                                           std::shared_ptr<Builder> buildpack = nullptr);
std::vector<std::shared_ptr<Builder>> BuilderList(const std::vector<BuilderRow>& rows, zqlog::Logger& log);

class BuildManager {
 public:
  virtual ~BuildManager() = default;
  [[nodiscard]] virtual Status AsyncRebuild(const BuildMetadata& meta, const manifest::Manifest& m) = 0;
  [[nodiscard]] virtual Status AsyncRebuildForRegistry(int64_t appId) = 0;
  [[nodiscard]] virtual Status Build(JobLog lgr, const BuildMetadata& meta, const manifest::Manifest& m,
                                     store::BundleRecord& bundle) = 0;
  [[nodiscard]] virtual Result<bool> Buildable(JobLog lgr, const BuildMetadata& meta, const manifest::Manifest& m) = 0;
  [[nodiscard]] virtual Status Rebuild(JobLog lgr, const BuildMetadata& meta, const manifest::Manifest& m) = 0;
};

struct BuildManagerDeps {
  std::shared_ptr<cruntime::Environments> environments;
  std::shared_ptr<store::Store> cstore;
  std::shared_ptr<store::InstrumentationStore> istore;  // may be null
  std::shared_ptr<const job::runners::Config> runnerCtx;
  std::vector<std::shared_ptr<Builder>> builders;
  std::shared_ptr<zqlog::Logger> serviceLog;
};

std::shared_ptr<BuildManager> NewBuildManager(BuildManagerDeps deps);

// The .preflight marker of a bundle directory; links are never followed.
[[nodiscard]] Result<bool> HasPreflightMarker(const std::string& bundleDir);
[[nodiscard]] Status CreatePreflightMarker(const std::string& bundleDir, const job::mounts::Owners& owners);
[[nodiscard]] Status RemovePreflightMarker(const std::string& bundleDir);

}  // namespace halyard::builders
