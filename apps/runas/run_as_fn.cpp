#include "apps/runas/run_as_fn.h"

#include "config/configuration.h"
#include "store/app_record.h"

namespace halyard::apps::runas {

Result<RunAs> GetRunAs(const store::AppRecord& app, int64_t /*userId*/) {
  auto cfg = config::Config();
  if (cfg == nullptr) return Unexpected(errors::New("no configuration"));
  if (!app.RunAs.String.empty() && cfg->Applications.RunAsEnabled) {
    return RunAs{app.RunAs.String, app.RunAs.String, false};
  }
  return RunAs{cfg->Applications.RunAs, cfg->Applications.RunAs, false};
}

}  // namespace halyard::apps::runas
