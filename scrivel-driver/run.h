// The driver's run: root refusal, breadcrumbs, the Scrivel version, the R
// and Python environment of the children, then the project render
// (project.h). Environment changes are made in this process so every later
// child inherits them.
#pragma once

#include "scrivel-driver/configure.h"
#include "scrivel-driver/logger.h"
#include "util/errors.h"

namespace halyard::scriveldriver {

// Runs the whole render. Reserved statuses (13 to 16) and a failed render
// come back as ExitCodeError; anything else is a plain error.
[[nodiscard]] Status Run(Logger& logger, Logger& debug, const Configuration& config);

// Prepends dir to the colon-separated variable name (dir alone when it is
// unset or empty) and logs the new value.
[[nodiscard]] Status AddToEnvironmentPath(Logger& logger, const std::string& name, const std::string& dir);

}  // namespace halyard::scriveldriver
