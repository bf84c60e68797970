// The start-up table: the steps of the start-up sequence this build leaves
// out, each logged by name where it stands, with its consequence.
#pragma once

#include <string_view>

#include "zqlog/logger.h"

namespace halyard::cmd {

struct NotBuiltStep {
  std::string_view name;
  // Why running without it matters.
  std::string_view consequence;
};

// "Not supported: <step>; <consequence>" at warning, for a step this build
// leaves out for good.
void LogNotSupported(zqlog::Logger& logger, const NotBuiltStep& step);

// Left out: no tracing library for it is packaged for the system.
inline constexpr NotBuiltStep kDatadog{"the Datadog tracer", "DD_SERVICE is ignored and no traces are sent"};

}  // namespace halyard::cmd
