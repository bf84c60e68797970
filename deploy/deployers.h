// How each content mode is built and brought into service after a
// deployment: one deployer per mode, held as a table. A row without a
// deployer is a mode this build cannot deploy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builders/builders.h"
#include "job/jogger/jogger.h"
#include "manifest/manifest.h"
#include "reports/execution.h"
#include "store/app_record.h"
#include "store/bundle_record.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "worker/appspec/factory.h"
#include "worker/apptypes/app_mode.h"
#include "worker/preflight.h"
#include "worker/preloader.h"
#include "worker/registry.h"
#include "zqlog/logger.h"

namespace halyard::deploy {

class Deployer {
 public:
  virtual ~Deployer() = default;
  // Writes the build results into bundle.
  [[nodiscard]] virtual Status Build(const builders::JobLog& jobLog, const builders::BuildMetadata& meta,
                                     const manifest::Manifest& manifest, store::BundleRecord& bundle) = 0;
  // content is the record after the deployment; activate tells whether
  // bundle became its active bundle.
  [[nodiscard]] virtual Status Launch(const builders::JobLog& jobLog, int64_t userId, const store::AppRecord& content,
                                      const store::BundleRecord& bundle, bool activate) = 0;
};

class Deployers {
 public:
  virtual ~Deployers() = default;
  virtual std::shared_ptr<Deployer> Get(worker::apptypes::AppMode mode) const = 0;
};

// Hands a content's new process settings to the schedulers serving it.
class ScheduleUpdater {
 public:
  virtual ~ScheduleUpdater() = default;
  virtual void UpdateScheduling(const worker::AppSpec& spec) = 0;
};
std::shared_ptr<ScheduleUpdater> RegistryScheduleUpdater(std::shared_ptr<worker::Registry> registry);

// The deployer kinds of the mode table.
enum class DeployerKind {
  Brisca,
  BriscaDocument,
  RenderedContent,
  Static,
  PipewrightAPI,
  TensorFlow,
  PythonAPI,
  PythonApp,
  Proxied,
};

struct DeployerRow {
  worker::apptypes::AppMode mode;
  DeployerKind kind;
};
// The 19 modes; mode 0 has no row.
const std::vector<DeployerRow>& DeployerRows();

using StorePtr = std::shared_ptr<store::Store>;
using BuildManagerPtr = std::shared_ptr<builders::BuildManager>;
using AppSpecFactoryPtr = std::shared_ptr<worker::appspec::Factory>;
using ScheduleUpdaterPtr = std::shared_ptr<ScheduleUpdater>;
using PreloaderPtr = std::shared_ptr<worker::AppPreloader>;

// Static sites: no environment, every file touched and the build marked
// complete.
std::shared_ptr<Deployer> NewStaticDeployer(StorePtr db);
// Static handling after a check that the manifest names a proxied URL.
std::shared_ptr<Deployer> NewProxiedDeployer(StorePtr db);
// Restored environment, then one render of the default variant.
std::shared_ptr<Deployer> NewRenderedContentDeployer(BuildManagerPtr buildman, StorePtr db,
                                                     AppSpecFactoryPtr asFactory,
                                                     std::shared_ptr<reports::RunnerFactory> rFactory);
// The kinds below restore the environment, then tell the workers.
std::shared_ptr<Deployer> NewBriscaDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                            ScheduleUpdaterPtr registry, PreloaderPtr preloader);
// Also pre-renders the document for the deploying user.
std::shared_ptr<Deployer> NewBriscaDocumentDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                                    ScheduleUpdaterPtr registry, PreloaderPtr preloader,
                                                    std::shared_ptr<worker::PreflightFactory> preflightFactory);
std::shared_ptr<Deployer> NewPipewrightAPIDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                                   ScheduleUpdaterPtr registry, PreloaderPtr preloader);
std::shared_ptr<Deployer> NewTensorFlowDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                                ScheduleUpdaterPtr registry, PreloaderPtr preloader);
std::shared_ptr<Deployer> NewPythonAPIDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                               ScheduleUpdaterPtr registry, PreloaderPtr preloader);
std::shared_ptr<Deployer> NewPythonAppDeployer(BuildManagerPtr buildman, AppSpecFactoryPtr asFactory,
                                               ScheduleUpdaterPtr registry, PreloaderPtr preloader);

// The table of deployers by mode: static sites and proxied content always;
// the kinds that run as workers (Brisca applications, R web APIs, models, the
// Python APIs and application frameworks) when the build manager, app specs,
// registry and preloader are given; interactive documents (modes 2 and 13)
// when the pre-flight factory is given too; rendered documents and notebooks
// when the build manager, app specs and runner factory are given. A mode
// left without its services is logged "Not built yet: deployer for %s
// content".
std::shared_ptr<Deployers> NewDeployers(StorePtr db, BuildManagerPtr buildManager, AppSpecFactoryPtr appSpecFactory,
                                        ScheduleUpdaterPtr registry,
                                        std::shared_ptr<worker::PreflightFactory> preflightFactory,
                                        std::shared_ptr<reports::RunnerFactory> runnerFactory,
                                        PreloaderPtr appPreloader, zqlog::Logger& logger);

}  // namespace halyard::deploy
