// The start-up table: what this build does with each step of the start-up
// sequence and each setting that needs a missing part. A step is built (it
// runs in main.cpp), not built (logged by name where it stands, with its
// consequence when it is on by default), or a refused setting (start-up
// stops right after resolution). Later work moves rows out of here.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::cmd {

struct NotBuiltStep {
  std::string_view name;
  // Why running without it matters; empty for a step that is off by
  // default, which is logged at info level only.
  std::string_view consequence;
};

// "Not built yet: <step>" at info, or "Not built yet: <step>; <consequence>"
// at warning.
void LogNotBuilt(zqlog::Logger& logger, const NotBuiltStep& step);
// "Not supported: <step>; <consequence>" at warning, for a step this build
// leaves out for good.
void LogNotSupported(zqlog::Logger& logger, const NotBuiltStep& step);

// Left out: no tracing library for it is packaged for the system.
inline constexpr NotBuiltStep kDatadog{"the Datadog tracer", "DD_SERVICE is ignored and no traces are sent"};

// The steps of the sequence this build lacks, in sequence order.
namespace steps {
// Execution and identity services, in their order.
inline constexpr NotBuiltStep kDeployers{"the deployers", "content cannot be deployed"};
}  // namespace steps

// A setting that turns on a part this build does not include.
struct RefusedSetting {
  std::string_view setting;     // "EarlyAccess.RBAC"
  std::string_view capability;  // "the role-based access policy"
  std::function<bool(const config::Configuration&)> on;
};

const std::vector<RefusedSetting>& RefusedSettings();

// The first refused setting that is on: "<setting> requires <capability>,
// which this build does not include".
[[nodiscard]] Status CheckRefusedSettings(const config::Configuration& cfg);

}  // namespace halyard::cmd
