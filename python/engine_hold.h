// The engine runner's Python holder over the one installation named on its
// command line.
#pragma once

#include <memory>
#include <string_view>

#include "python/hold.h"
#include "util/errors.h"
#include "versioning/single_holder.h"
#include "zqlog/logger.h"

namespace halyard::python {

// The command look-up of NewEngineHoldPy: the PATH search by default.
extern versioning::LookPathFunc lookPath;

// A holder whose installation is command resolved on the PATH, version
// 0.0.0. Fails with "Could not locate a Python installation using '<command>'".
// Adding installations stops the process.
[[nodiscard]] Result<std::shared_ptr<HoldPy>> NewEngineHoldPy(zqlog::Logger& logger, std::string_view command);

}  // namespace halyard::python
