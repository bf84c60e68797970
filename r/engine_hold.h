// The engine runner's R holder over the one installation named on its
// command line.
#pragma once

#include <memory>
#include <string_view>

#include "r/hold.h"
#include "util/errors.h"
#include "versioning/single_holder.h"
#include "zqlog/logger.h"

namespace halyard::r {

// The command look-up of NewEngineHoldR: the PATH search by default.
extern versioning::LookPathFunc lookPath;

// A holder whose installation is command resolved on the PATH, version
// 0.0.0. Fails with "Could not locate an R installation using '<command>'".
// Adding installations stops the process.
[[nodiscard]] Result<std::shared_ptr<HoldR>> NewEngineHoldR(zqlog::Logger& logger, std::string_view command);

}  // namespace halyard::r
