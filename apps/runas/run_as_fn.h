// The signature of the functions that say which Unix account a content
// process runs as for a given visitor; the authentication provider decides
// which one the server uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/errors.h"

namespace halyard::store {
struct AppRecord;
}

namespace halyard::apps::runas {

struct RunAs {
  // The account configured for the content.
  std::string ContentRunAs;
  // The account the process really runs as.
  std::string EffectiveRunAs;
  // EffectiveRunAs is the visitor's own account.
  bool IsCurrentUser = false;
};

// userId 0 means no visitor (scheduled renders, anonymous viewers).
using GetRunAsFn = std::function<Result<RunAs>(const store::AppRecord& app, int64_t userId)>;

// The providers' common rule: the item's own account while
// Applications.RunAsEnabled is on and it names one, else Applications.RunAs;
// never the visitor's. Reads the current configuration.
[[nodiscard]] Result<RunAs> GetRunAs(const store::AppRecord& app, int64_t userId);

}  // namespace halyard::apps::runas
