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

const std::vector<RefusedSetting>& RefusedSettings() {
  using C = config::Configuration;
  static const std::vector<RefusedSetting> rows = {
      {"ClickHouse.Enabled", "a ClickHouse exporter",
       [](const C& c) { return c.OpenTelemetry.Enabled && c.ClickHouse.Enabled; }},
      {"SMTP.OAuthIntegration", "mail sending through an OAuth integration",
       [](const C& c) { return !c.SMTP.OAuthIntegration.empty(); }},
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
