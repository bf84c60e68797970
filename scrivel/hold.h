// The Scrivel installations of one execution environment.
#pragma once

#include <memory>
#include <string_view>

#include "util/errors.h"
#include "versioning/installations.h"

namespace halyard::scrivel {

class HoldScrivel : public versioning::Installations {};

// An empty holder matching by the named mode; an unknown name fails with
// GetVersionMatcher's error for "Scrivel.VersionMatching".
[[nodiscard]] Result<std::shared_ptr<HoldScrivel>> NewHoldScrivel(std::string_view matching);
// The shared holder of a switched-off Scrivel.
std::shared_ptr<HoldScrivel> DisabledHoldScrivel();

}  // namespace halyard::scrivel
