// The one placeholder substitution both branding services share.
#pragma once

#include <string>
#include <string_view>

namespace halyard::branding::internal {

// templ with every "{systemDisplayName}" replaced by name.
std::string ReplaceSystemName(std::string_view templ, std::string_view name);

}  // namespace halyard::branding::internal
