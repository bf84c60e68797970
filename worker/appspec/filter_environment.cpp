/*
 * Prohibited names are erased from the caller's map in place.
 */
#include "worker/appspec/filter_environment.h"

#include "util/fmt.h"

namespace halyard::worker::appspec {

void FilterEnvironment(FilterEnvironmentLogger& logger, std::map<std::string, std::string>& env,
                       const std::vector<std::string>& prohibited) {
  for (const std::string& name : prohibited) {
    // The erase count tells whether the name was present, so a name listed twice is logged once.
    if (env.erase(name) > 0) {
      logger.Infof(Sprintf("Ignoring environment variable %s since it is prohibited by the configuration", name));
    }
  }
}

}  // namespace halyard::worker::appspec
