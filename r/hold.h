// The R installations of one execution environment.
#pragma once

#include <memory>
#include <string_view>

#include "util/errors.h"
#include "versioning/installations.h"

namespace halyard::r {

class HoldR : public versioning::Installations {};

// An empty holder matching by the named mode; an unknown name fails with
// GetVersionMatcher's error for "R.VersionMatching".
[[nodiscard]] Result<std::shared_ptr<HoldR>> NewHoldR(std::string_view matching);
// The shared holder of a switched-off R.
std::shared_ptr<HoldR> DisabledHoldR();

}  // namespace halyard::r
