// Removes the variables the configuration prohibits from a content item's
// own environment before it reaches a job.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace halyard::worker::appspec {

class FilterEnvironmentLogger {
 public:
  virtual ~FilterEnvironmentLogger() = default;
  // The message is already formatted.
  virtual void Infof(std::string_view message) = 0;
};

// Deletes each prohibited name that env holds exactly (letter case counts)
// and logs one line per deletion.
void FilterEnvironment(FilterEnvironmentLogger& logger, std::map<std::string, std::string>& env,
                       const std::vector<std::string>& prohibited);

}  // namespace halyard::worker::appspec
