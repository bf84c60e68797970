// Field validators of the environment endpoints: each turns a failed field
// check into the user-facing API error of its field (the check's own reason
// is not passed on). Also used for content items' default image name.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::api::environments::helpers {

// API error 168.
[[nodiscard]] Status EnforceValidTitle(std::string_view title);
// API error 169; the empty text passes.
[[nodiscard]] Status EnforceValidDescription(std::string_view description);
// API error 170 unless exactly "Kubernetes".
[[nodiscard]] Status EnforceValidClusterName(std::string_view clusterName);
// API error 171: empty, or holding a control character or a space.
[[nodiscard]] Status EnforceValidName(std::string_view name);
// "any" for the empty text, the text itself when valid, else API error 172.
[[nodiscard]] Result<std::string> NormalizeEnvironmentMatchingType(std::string_view matching);
// The path unchanged when absolute and clean, else API error 173.
[[nodiscard]] Result<std::string> NormalizeInstallationPath(std::string_view path);
// API error 174 unless three dot-separated numbers appear in the text.
[[nodiscard]] Status EnforceValidInstallationVersion(std::string_view version);
// API error 177 when it holds a control character; the empty text passes.
[[nodiscard]] Status EnforceValidSupervisorPath(std::string_view supervisor);

}  // namespace halyard::api::environments::helpers
