// One deployment of one stored bundle to one content item: the manifest
// checks, the build through the deployer of the bundle's mode, the content
// record pointed at the bundle, then the launch. Single use: configure,
// run Deploy or Build once, drop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/apitypes/apitypes.h"
#include "builders/package_migration.h"
#include "deploy/deployers.h"
#include "gitbundles/bundler.h"
#include "job/jogger/jogger.h"
#include "manifest/manifest.h"
#include "store/app_record.h"
#include "store/bundle_record.h"
#include "store/git_records.h"
#include "store/guid.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::deploy {

// OAuth associations a manifest asks for.
class IntegrationAssociator {
 public:
  virtual ~IntegrationAssociator() = default;
  [[nodiscard]] virtual Status Associate(const store::UserRecord& user, const store::GUID& contentGuid,
                                         const std::vector<manifest::IntegrationRequest>& requests) = 0;
};

// Document parameters of freshly deployed content.
class ParameterExtractor {
 public:
  virtual ~ParameterExtractor() = default;
  [[nodiscard]] virtual Status Extract(const builders::JobLog& jobLog, const store::AppRecord& app) = 0;
};
// Extracts nothing, as with extraction switched off.
std::shared_ptr<ParameterExtractor> NewNoParameterExtractor();

class DeployProcess {
 public:
  virtual ~DeployProcess() = default;
  [[nodiscard]] virtual Status Build(const store::UserRecord& user, const builders::JobLog& jobLog) = 0;
  [[nodiscard]] virtual Status Deploy(const store::UserRecord& user, const builders::JobLog& jobLog) = 0;
  virtual bool GetActivation() const = 0;
  virtual store::AppRecord GetApp() const = 0;
  virtual store::BundleRecord GetBundle() const = 0;
  virtual bool GetContainerize() const = 0;
  virtual void SetActivation(bool activate) = 0;
  [[nodiscard]] virtual Status SetAppByGUID(const store::GUID& guid) = 0;
  [[nodiscard]] virtual Status SetAppById(int64_t id) = 0;
  [[nodiscard]] virtual Status SetBundle(const store::BundleRecord& bundle) = 0;
  virtual void SetContainerize(api::apitypes::NullBool containerize) = 0;
  // Deploy fetches this source (or, without fetching, stores its fetch
  // outcome) and cuts the bundle it deploys from it, in place of SetBundle.
  virtual void SetGitRecord(store::GitRecord record) = 0;
};

struct DeployServices {
  std::shared_ptr<zqlog::Logger> serviceLog;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Deployers> deployers;
  std::shared_ptr<ParameterExtractor> paramsExtractor;
  // Null: packages are not recorded.
  std::shared_ptr<builders::PackageMigrator> packageMigrator;
  std::shared_ptr<IntegrationAssociator> integrationAssociator;
  // Needed only for git-backed content.
  std::shared_ptr<const gitbundles::GitBundler> gitBundler;
  // Deployments of a git source fetch it first; the git fetch worker has
  // fetched already.
  bool needFetch = true;
};

std::unique_ptr<DeployProcess> NewDeployProcess(const DeployServices& services);

// SetBundle's failure for a bundle of a mode no deployer serves
// ("Unsupported app type: <mode number>").
extern const Error ErrUnsupportedAppType;

// None when the content was never deployed (mode 0) or keeps its mode.
[[nodiscard]] Status MeaningfulAppModeChange(worker::apptypes::AppMode contentMode,
                                             worker::apptypes::AppMode bundleMode);

}  // namespace halyard::deploy
