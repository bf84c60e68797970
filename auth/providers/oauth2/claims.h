// The claims the "oauth2" provider reads from its issuer, as texts by
// name, and the claim kinds bound to the OAuth2 settings that name them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "util/errors.h"

namespace halyard::auth::providers::oauth2 {

using Claims = std::map<std::string, std::string>;

enum class UserClaim { UniqueId, Email, Username, FirstName, LastName, Role, Groups, PosixUsername, PosixUID };

// "UniqueId", "Email", ... as log and error texts name the kind.
std::string_view UserClaimName(UserClaim kind);

// The claim name the current OAuth2 settings bind to the kind.
const std::string& ClaimSetting(const config::Configuration& cfg, UserClaim kind);

// The claim's text: empty without error when its setting is empty; "could
// not find claim '%s' to use as %s" when the claims lack the named one.
[[nodiscard]] Result<std::string> GetClaimValue(const Claims& claims, UserClaim kind);

}  // namespace halyard::auth::providers::oauth2
