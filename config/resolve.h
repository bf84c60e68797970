// Resolution of the loaded configuration (Configuration::Resolve, defined
// in resolve.cpp) and the start-up report of the account the server runs as.
#pragma once

#include <functional>

#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::config {

// The logical processors the scheduled-report cap is computed from;
// replaceable so the cap can be checked for any host.
extern std::function<int()> numCPU;

// Logs the account the process runs as ("Running as: %s", a warning when it
// is not root); the lookup's failure is returned as it stands.
[[nodiscard]] Status LogCurrentUser(zqlog::Logger& logger);

}  // namespace halyard::config
