/*
 * Supplies the app spec and metadata for content that has no database record or manifest.
 * CreateLocalAppSpec starts from a fixed template and lays the directory, mode, scheduler settings
 * and configured account over it. NewEngineAppMetadata builds the metadata, which a provider then
 * returns for each request.
 */
#include "worker/appspec/local.h"

#include "config/configuration.h"
#include "util/filepath.h"

namespace halyard::worker::appspec {

namespace {

// A null installation means the runtime is not in use and gives an empty text.
std::string versionText(const versioning::InstallationPtr& ins) { return ins ? ins->Version().String() : ""; }

class appMetadataEngineProvider final : public AppMetadataProvider {
 public:
  explicit appMetadataEngineProvider(AppMetadata md) : md_(std::move(md)) {}
  // Returns a copy, so a caller that changes its result does not affect later answers.
  Result<AppMetadata> GetMetadata(std::string_view) override { return md_; }

 private:
  const AppMetadata md_;
};

// Everything of the engine's app spec that never varies.
AppSpec localTemplate() {
  AppSpec s;
  // The second value marks the setting as present: this is an explicit false, not a null that
  // leaves the choice open.
  s.REnvironmentManagement = store::NullBool{false, true};
  s.PyEnvironmentManagement = store::NullBool{false, true};
  s.EnvironmentJson = "{}";
  s.AccessType = "all";
  s.AuthRole = auth::authroles::AppRole::Viewer;
  s.BuildStatus = store::BuildStatus::BuildStatusComplete;
  return s;
}

}  // namespace

AppMetadata NewEngineAppMetadata(std::string_view entryPoint, const versioning::InstallationPtr& r,
                                 const versioning::InstallationPtr& python) {
  AppMetadata md;
  md.EntryPoint = entryPoint.empty() ? "app" : std::string(entryPoint);
  md.RequestedRVersion = versionText(r);
  md.RequestedPythonVersion = versionText(python);
  md.StickyWorkerCookie = true;
  return md;
}

std::shared_ptr<AppMetadataProvider> NewEngineAppMetadataProvider(AppMetadata md) {
  return std::make_shared<appMetadataEngineProvider>(std::move(md));
}

AppSpec CreateLocalAppSpec(std::string_view dir, apptypes::AppMode mode, const config::SchedulerConfig& sched,
                           bool processLogEnabled) {
  AppSpec s = localTemplate();
  // Both accounts are the same, as there is no visitor to run as. Without a configuration they
  // keep their initial values.
  if (auto cfg = config::Config()) {
    s.ContentRunAs = cfg->Applications.RunAs;
    s.EffectiveRunAs = cfg->Applications.RunAs;
  }
  s.Mode = mode;
  s.AppDir = std::string(dir);
  s.ShortName = util::BasePath(dir);
  s.ProcessLogEnabled = processLogEnabled;
  s.SchedOpts = sched;
  return s;
}

}  // namespace halyard::worker::appspec
