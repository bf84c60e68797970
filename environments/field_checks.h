// Checks of single execution-environment fields, shared by the environment
// definition file and the environment endpoints of the API. Each returns the
// first failure only, its text the user-facing message.
#pragma once

#include <string_view>

#include "util/errors.h"

namespace halyard::environments {

// Non-empty, without tab, line feed, backspace, form feed, carriage return
// or space. Other characters (a vertical tab, say) pass.
[[nodiscard]] Status ValidateName(std::string_view name);
// 1 to 64 bytes (the message says characters) without tab, line feed,
// backspace, form feed or carriage return.
[[nodiscard]] Status ValidateTitle(std::string_view title);
// At most 4096 bytes; line feeds allowed, tab, backspace, form feed and
// carriage return not. The empty text passes.
[[nodiscard]] Status ValidateDescription(std::string_view description);
// Exactly "Kubernetes".
[[nodiscard]] Status ValidateClusterName(std::string_view clusterName);
// The empty text, "any", "exact" or "none" (case matters).
[[nodiscard]] Status ValidateMatchingType(std::string_view matching);
// Non-empty, without control characters, absolute and equal to its
// lexically cleaned form ("/" passes; "/opt/", "/opt//R", "/opt/./R" fail).
[[nodiscard]] Status ValidateInstallationPath(std::string_view path);

}  // namespace halyard::environments
