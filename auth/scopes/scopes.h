// The scopes a service token may carry.
#pragma once

#include <string>
#include <vector>

#include "util/errors.h"

namespace halyard::auth::scopes {

// "invalid scope".
extern const Error ErrInvalidScope;
inline constexpr const char* NameserviceRead = "nameservice:read";

// Each scope must be a known one exactly; the first that is not gives
// "invalid scope: <scope>" wrapping ErrInvalidScope. An empty list passes.
[[nodiscard]] Status ValidateAll(const std::vector<std::string>& scopes);

}  // namespace halyard::auth::scopes
