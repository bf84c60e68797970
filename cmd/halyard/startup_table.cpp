/*
 * Logs a left-out step as one warning line, name first, then consequence.
 */
#include "cmd/halyard/startup_table.h"

#include "util/fmt.h"

namespace halyard::cmd {

void LogNotSupported(zqlog::Logger& logger, const NotBuiltStep& step) {
  logger.Warnf("Not supported: %s; %s", step.name, step.consequence);
}

}  // namespace halyard::cmd
