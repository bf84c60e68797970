#include "cmd/halyard/startup_table.h"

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

}  // namespace halyard::cmd
