/*
 * Builds a single-installation R holder by passing the command and the replaceable lookPath to the
 * shared versioning code.
 */
#include "r/engine_hold.h"

#include "util/spawn.h"

namespace halyard::r {

versioning::LookPathFunc lookPath = [](std::string_view file) { return util::LookPath(file); };

Result<std::shared_ptr<HoldR>> NewEngineHoldR(zqlog::Logger& logger, std::string_view command) {
  return versioning::NewSingleHolder<HoldR>(logger, command, "R", "an", lookPath);
}

}  // namespace halyard::r
