/*
 * Sets up what starts content processes and preloads content at start-up. NewWorkers creates an
 * empty creator list, a registry over that list and a preloader that feeds the registry;
 * AssembleWorkerProcessCreators then fills a list, in an order that matters. PreloadList turns the
 * marked records into app specs, and StartPreload hands them to the registry on a separate thread.
 * Creators have to be registered before a preload can start anything.
 */
#include "cmd/halyard/workers.h"

#include "apps/runtime_settings.h"
#include "logger/debug/regions.h"
#include "reports/configure_creator.h"
#include "worker/jobprocess/container_creator.h"
#include "worker/jobprocess/python_creator.h"
#include "worker/jobprocess/r_api_creator.h"
#include "worker/jobprocess/r_creator.h"
#include "worker/jobprocess/tensorflow_creator.h"
#include "zqlog/debug_logger.h"

namespace halyard::cmd {

namespace {

// Adapts the builders' manager to the interface the registry expects and shares ownership of it.
// The pointer is used unchecked, which holds because RegistryBuilds never wraps a null one.
class registryBuilds final : public worker::BuildManager {
 public:
  explicit registryBuilds(std::shared_ptr<builders::BuildManager> m) : m_(std::move(m)) {}
  Status AsyncRebuildForRegistry(int64_t appId) override { return m_->AsyncRebuildForRegistry(appId); }

 private:
  std::shared_ptr<builders::BuildManager> m_;
};

}  // namespace

std::shared_ptr<worker::BuildManager> RegistryBuilds(std::shared_ptr<builders::BuildManager> manager) {
  // Wrapping null would give the registry a non-null object that fails on first use.
  if (!manager) return nullptr;
  return std::make_shared<registryBuilds>(std::move(manager));
}

Workers NewWorkers(std::shared_ptr<worker::appspec::Factory> appSpecs,
                   std::shared_ptr<metrics::events::ChannelEmitterFactory> emitterf,
                   std::shared_ptr<worker::BuildManager> buildman) {
  Workers w;
  w.creators = std::make_shared<worker::ProcessCreators>();
  // The registry gets the same shared list that is returned in Workers, still empty at this point.
  w.registry = worker::NewRegistry(w.creators, std::move(buildman), std::move(emitterf));
  // The preloader's callback keeps only a weak reference; a strong one would keep the registry
  // alive for as long as the preloader exists.
  std::weak_ptr<worker::Registry> registry = w.registry;
  w.preloader = worker::NewAppPreloader(
      [appSpecs](const store::AppRecord& app, int64_t user, const config::SchedulerConfig& opts) {
        return appSpecs->NewAppSpecForUser(app, user, opts);
      },
      [registry](const worker::AppSpec& as) -> Status {
        // The locked pointer keeps the registry alive for the length of this call. Once its last
        // owner has gone, the preload returns an error.
        auto r = registry.lock();
        if (!r) return Unexpected(errors::New("the worker registry is closed"));
        return r->PreloadApp(as);
      });
  return w;
}

void AssembleWorkerProcessCreators(const config::Configuration& cfg, worker::ProcessCreators& creators,
                                   const ProcessCreatorInputs& in, zqlog::Logger&) {
  auto debugLogger = zqlog::NewDebugLogger(logger::debug::LauncherJobs);
  creators.Register(worker::NewPipewrightAPIProcessCreator(in.store, in.ca, in.owners, in.runnerCtx, in.keyProvisioner,
                                                           in.environments, debugLogger, in.metadata, in.sessionTLS));
  creators.Register(worker::NewPythonAppProcessCreator(in.store, in.ca, in.owners, in.passGetter, in.keyProvisioner,
                                                       in.environments, debugLogger, in.runnerCtx, in.sessionTLS));
  creators.Register(worker::NewTensorFlowProcessCreator(in.store, in.ca, in.owners, in.environments, debugLogger,
                                                        in.runnerCtx, in.sessionTLS));
  // Images run only off host. The creators above refuse a container; the
  // interactive R creator below takes the containers this one leaves.
  if (cfg.EarlyAccess.Containerization && cfg.IsOffHostExecution()) {
    creators.Register(worker::NewContainerAppProcessCreator(in.store, in.ca, in.owners, in.passGetter,
                                                            in.keyProvisioner, debugLogger, in.runnerCtx, in.sessionTLS));
  }
  // Interactive R claims only its own modes, so it sits at the end of the
  // list rather than behind it.
  creators.Register(worker::NewBriscaProcessCreator(in.store, in.ca, in.owners, in.passGetter, in.runnerCtx,
                                                    in.keyProvisioner, in.environments, debugLogger, in.metadata,
                                                    in.preflight, in.sessionTLS));
  // After every content mode's creator: a configuration request's app spec
  // carries the document's own mode too.
  creators.Register(reports::NewParameterConfigurationProcessCreator(in.store, in.ca, in.owners, in.environments,
                                                                     in.runnerCtx, debugLogger, in.sessionTLS));
}

std::vector<worker::AppSpec> PreloadList(store::Store& store, worker::appspec::Factory& appSpecs, zqlog::Logger& logger) {
  // A failed listing costs only the preload: the error is logged and the empty result leaves
  // StartPreload with nothing to do.
  auto records = apps::GetPreloadWorkerAppRecords(store);
  if (!records) {
    logger.Errorf("Unable to get applications for pre-load: %s", records.error().Message());
    return {};
  }
  return appSpecs.AppRecordsToAppSpecs(*records);
}

std::thread StartPreload(std::shared_ptr<worker::Registry> registry, std::vector<worker::AppSpec> specs,
                         std::shared_ptr<zqlog::Logger> logger) {
  // Everything is moved into the thread, so it uses nothing from the caller's stack. It holds the
  // registry strongly until it finishes, and the returned thread must be joined before it is
  // destroyed, or the program terminates.
  return std::thread([registry = std::move(registry), specs = std::move(specs), logger = std::move(logger)] {
    for (const auto& as : specs) {
      // One failure is logged and the loop goes on to the next spec.
      if (Status st = registry->PreloadApp(as); !st) {
        logger->Errorf("Could not preload app %d: %s", as.Id, st.error().Message());
      }
    }
  });
}

}  // namespace halyard::cmd
