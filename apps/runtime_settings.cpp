/*
 * Walks the ids the registry reports as running, re-reads the stored record behind each id and
 * turns it into a stop, a scheduling update or a restart, then preloads the stored preload list. A
 * failed record read, spec or preload ends the work on that one item, while an unreadable preload
 * list ends the pass. No state is kept between passes, so the next tick starts again from the
 * store.
 */
#include "apps/runtime_settings.h"

#include "api/api_error.h"
#include "apps/runas/run_as_fn.h"
#include "caches/content.h"
#include "config/configuration.h"
#include "config/scheduler.h"
#include "store/apps.h"
#include "zqlog/logger.h"

namespace halyard::apps {
namespace {

// An error that is not an API error counts as not missing, so a failed database read, for example,
// leaves the workers running instead of stopping them.
bool isMissing(const Error& err) {
  const api::ApiError* e = api::AsApiError(err);
  return e != nullptr && e->Code == 4;
}

void preload(worker::Registry& registry, const worker::AppSpec& spec) {
  if (Status st = registry.PreloadApp(spec); !st) {
    zqlog::DefaultLogger()->Errorf("Could not preload app %d: %s", spec.Id, st.error());
  }
}

void updateRunning(worker::Registry& registry, store::Store& cstore, worker::appspec::Factory& asFactory,
                   const config::Configuration& cfg, int64_t id) {
  auto logger = zqlog::DefaultLogger();
  auto app = caches::GetAppRecord(cstore, id);
  if (!app) {
    if (isMissing(app.error())) {
      registry.StopForApp(id);
      return;
    }
    logger->Errorf("Error when updating registry applications: Unable to load application %d: %s", id, app.error());
    return;
  }
  if (app->Locked) {
    registry.StopForApp(id);
    return;
  }
  // Built before the registry is touched: if this fails, the workers keep running with the
  // settings they have.
  auto spec = asFactory.NewAppSpecForUser(*app, 0, config::GetSchedulerDefaults(cfg, app->AppMode));
  if (!spec) {
    logger->Errorf("Error when updating registry applications: Failed to create appspec for application %d: %s", id,
                   spec.error());
    return;
  }
  registry.UpdateScheduling(*spec);
  // Preloading follows only when StopIncompatibleApp returns true; otherwise the scheduling update
  // above is the whole change.
  if (registry.StopIncompatibleApp(runas::AllowsRunAsCurrentUser(*app), *spec)) preload(registry, *spec);
}

}  // namespace

Result<std::vector<store::AppRecord>> GetPreloadWorkerAppRecords(store::StatementRunner& cstore) {
  HY_TRY_ASSIGN(auto records, store::GetPreloadAppRecords(cstore));
  std::vector<store::AppRecord> out;
  for (store::AppRecord& r : records) {
    if (r.AppMode.IsWorkerApp()) out.push_back(std::move(r));
  }
  return out;
}

void PropagateAppRunTimeSettingsOnce(worker::Registry& registry, store::Store& cstore,
                                     worker::appspec::Factory& asFactory) {
  auto cfg = config::Config();
  // Without a configuration there are no scheduler defaults to build specs from, so the whole pass
  // is skipped.
  if (!cfg) return;
  for (int64_t id : registry.RunningAppIds()) updateRunning(registry, cstore, asFactory, *cfg, id);
  auto records = GetPreloadWorkerAppRecords(cstore);
  if (!records) {
    zqlog::DefaultLogger()->Errorf("Unable to get applications for pre-load: %s", records.error());
    return;
  }
  for (const worker::AppSpec& spec : asFactory.AppRecordsToAppSpecs(*records)) preload(registry, spec);
}

void PropagateAppRunTimeSettings(worker::Registry& registry, store::Store& cstore, worker::appspec::Factory& asFactory,
                                 util::Channel<std::chrono::system_clock::time_point>& ticker) {
  while (ticker.Receive()) PropagateAppRunTimeSettingsOnce(registry, cstore, asFactory);
}

}  // namespace halyard::apps
