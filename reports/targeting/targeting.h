// Who a successful render of a report variant is mailed to, by name, as the
// render and send requests give it.
#pragma once

#include <string>
#include <string_view>

#include "util/context.h"
#include "util/errors.h"

namespace halyard::reports::targeting {

// 0 stands for no targeting and comes only with a parse error.
enum class EmailTargeting : int {
  kInvalid = 0,
  kNone = 1,
  kMe = 2,
  kCollaborators = 3,
  kCollaboratorsViewers = 4,
  kAll = 5,
  kSubscribers = 6,
};

// The value named exactly (lower case) "none", "me", "collaborators",
// "collaborators_viewers", "all" or "subscribers"; any other text fails with
// "unsupported email targeting: <text>" and kInvalid.
[[nodiscard]] Result<EmailTargeting> EmailTargetingFromString(std::string_view text);

// The first value of the request's query parameter name, parsed. A missing
// or empty parameter is API error 12; a context without query values is the
// API context's invalid-context error.
[[nodiscard]] Result<EmailTargeting> EmailTargetingFromContext(const Context& ctx, std::string_view name);

}  // namespace halyard::reports::targeting
