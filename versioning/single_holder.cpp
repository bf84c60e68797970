/*
 * Turns a command into the one installation a holder serves, through the caller's look-up, and
 * panics when another is added.
 */
#include "versioning/single_holder.h"

#include "util/fmt.h"

namespace halyard::versioning {

Result<InstallationPtr> LocateSingleInstallation(zqlog::Logger& logger, std::string_view command,
                                                 std::string_view runtime, std::string_view article,
                                                 const LookPathFunc& lookPath) {
  auto path = lookPath(command);
  if (!path) {
    return Unexpected(Errorf("Could not locate %s %s installation using '%s'", article, runtime, command));
  }
  logger.Infof("Using %s at %s", runtime, *path);
  return NewInstallation(*path, Version());
}

// Panicf must not come back here: returning from a [[noreturn]] function is undefined behaviour.
void refuseAdd(const std::string& runtime) {
  zqlog::DefaultLogger()->Panicf("halyard-engine does not support additional %s installations", runtime);
}

}  // namespace halyard::versioning
