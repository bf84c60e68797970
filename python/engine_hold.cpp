/*
 * Builds a one-installation Python holder through NewSingleHolder, handing it lookPath, a
 * process-wide variable that can be replaced before the call.
 */
#include "python/engine_hold.h"

#include "util/spawn.h"

namespace halyard::python {

versioning::LookPathFunc lookPath = [](std::string_view file) { return util::LookPath(file); };

Result<std::shared_ptr<HoldPy>> NewEngineHoldPy(zqlog::Logger& logger, std::string_view command) {
  return versioning::NewSingleHolder<HoldPy>(logger, command, "Python", "a", lookPath);
}

}  // namespace halyard::python
