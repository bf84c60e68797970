// The publishing client's version limits: requests whose User-Agent names
// the client ("dockhand/<version>") must lie within the configured range.
#pragma once

#include <tuple>

#include "services/filter.h"
#include "util/errors.h"
#include "util/version.h"

namespace halyard::services::filters {

struct UserAgentVersion {
  util::Version version;
  // The text named the publishing client.
  bool isClient = false;
};

// Trimmed and lower-cased, a text beginning "dockhand/" is the client with
// the rest as its dotted version (whose parse failure is returned); any
// other text is not the client.
[[nodiscard]] Result<UserAgentVersion> ParseUserAgent(std::string_view text);

// Refuses a client below min ("Your dockhand version is lower than the
// minimum version allowed.") or above max ("Your dockhand version exceeds
// the maximum version allowed."); unset limits are not checked, other user
// agents always pass.
Filter NewDockhandVersionFilter(util::Version min, util::Version max);

}  // namespace halyard::services::filters
