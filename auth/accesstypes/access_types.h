// The access type of a content item: who may view it. The three canonical
// values, in increasing openness: "acl" < "logged_in" < "all".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::auth::accesstypes {

// Only the users and groups on the item's access list.
inline constexpr std::string_view ACL = "acl";
// Any signed-in, confirmed user.
inline constexpr std::string_view LoggedIn = "logged_in";
// Anyone, also without signing in.
inline constexpr std::string_view All = "all";

// The canonical type of in, matched without regard to case, with its aliases
// ("list", "access-control-list", "anyone", "everyone", "logged-in"). Any
// other text fails with "'<in>' is not a known access type", in as given.
[[nodiscard]] Result<std::string> Parse(std::string_view in);

// Whether accessType is no more open than most allows; false for any most
// that is not canonical.
bool IsAllowed(std::string_view most, std::string_view accessType);

// The types IsAllowed admits for most, most open first; empty for a most
// that is not canonical.
std::vector<std::string> Allowed(std::string_view most);

}  // namespace halyard::auth::accesstypes
