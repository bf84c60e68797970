#include "cmd/halyard/startup_table.h"

#include "config/configuration.h"
#include "util/fmt.h"

namespace halyard::cmd {

void LogNotBuilt(zqlog::Logger& logger, const NotBuiltStep& step) {
  if (step.consequence.empty()) {
    logger.Infof("Not built yet: %s", step.name);
  } else {
    logger.Warnf("Not built yet: %s; %s", step.name, step.consequence);
  }
}

void LogNotSupported(zqlog::Logger& logger, const NotBuiltStep& step) {
  logger.Warnf("Not supported: %s; %s", step.name, step.consequence);
}

const std::vector<RefusedSetting>& RefusedSettings() {
  using C = config::Configuration;
  static const std::vector<RefusedSetting> rows = {
      {"Launcher.Kubernetes", "the launcher's Kubernetes plug-in",
       [](const C& c) { return c.Launcher.Enabled && c.Launcher.Kubernetes; }},
  };
  return rows;
}

Status CheckRefusedSettings(const config::Configuration& cfg) {
  for (const RefusedSetting& row : RefusedSettings()) {
    if (row.on(cfg)) {
      return Unexpected(Errorf("%s requires %s, which this build does not include", row.setting, row.capability));
    }
  }
  return Ok();
}

}  // namespace halyard::cmd
