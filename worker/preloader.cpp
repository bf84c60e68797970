/*
 * Decides whether an item needs a warm start and, if so, builds its spec and passes it to the
 * injected start function, whose status becomes the result.
 */
#include "worker/preloader.h"

#include "config/configuration.h"
#include "config/scheduler.h"
#include "worker/appspec/factory.h"

namespace halyard::worker {
namespace {

class appPreloader final : public AppPreloader {
 public:
  appPreloader(NewAppSpecFn newAppSpec, PreloadFn preloadApp)
      : newAppSpec_(std::move(newAppSpec)), preloadApp_(std::move(preloadApp)) {}

  Status PreloadApp(store::AppRecord app) override {
    auto cfg = config::Config();
    if (!cfg) return Unexpected(errors::New("no configuration"));
    // The decision uses the defaults for the app's mode merged with the item's own record, not the
    // record alone.
    const config::SchedulerConfig opts =
        appspec::NewSchedOpts(config::GetSchedulerDefaults(*cfg, app.AppMode), app);
    // Leaving before the spec is built means an item without standing processes cannot fail here
    // on a spec error.
    if (opts.MinProcesses <= 0) return Ok();
    HY_TRY_ASSIGN(AppSpec spec, newAppSpec_(app, 0, opts));
    return preloadApp_(spec);
  }

 private:
  NewAppSpecFn newAppSpec_;
  PreloadFn preloadApp_;
};

}  // namespace

std::shared_ptr<AppPreloader> NewAppPreloader(NewAppSpecFn newAppSpec, PreloadFn preloadApp) {
  return std::make_shared<appPreloader>(std::move(newAppSpec), std::move(preloadApp));
}

}  // namespace halyard::worker
