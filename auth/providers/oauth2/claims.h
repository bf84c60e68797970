// The claims the "oauth2" provider reads from its issuer, as texts by
// name, and the claim kinds bound to the OAuth2 settings that name them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/configuration.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"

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

// The claims of a JSON object as texts: objects and arrays as compact JSON
// (members in key order), strings as they are, true and false, numbers in
// the shortest form that reads back, in exponent form from one million up
// and below one ten-thousandth ("1e+06"), null as "<nil>". Text that is no
// JSON object is "cannot decode claims: %s".
[[nodiscard]] Result<Claims> DecodeClaims(std::string_view jsonObject);

// A JSON array of strings; "unknown array format: %s" otherwise. "null"
// is no list and no error.
[[nodiscard]] Result<std::optional<std::vector<std::string>>> arrayClaimToSlice(std::string_view value);

// The role claim's values: a JSON array of strings, else the text as the
// one value; none when the claim is missing.
std::optional<std::vector<std::string>> getRoleClaimValue(const zqlog::DebugLogger& debug, const Claims& claims);
// The groups list: none without a groups claim setting or claim; empty for
// empty text; a JSON array of strings; the separated names (trimmed) with
// OAuth2.GroupsSeparator; else the text as one group.
std::optional<std::vector<std::string>> getGroupsClaimValue(const zqlog::DebugLogger& debug, const Claims& claims);

std::vector<std::string> filterEmptyStrings(const std::vector<std::string>& values);

// The role the values, or with Authorization.UserRoleGroupMapping the
// groups, map to, and whether they chose it; else the default role.
std::pair<std::string, bool> resolveRole(const zqlog::DebugLogger& debug,
                                         const std::optional<std::vector<std::string>>& roleValues,
                                         const std::optional<std::vector<std::string>>& groups);

}  // namespace halyard::auth::providers::oauth2
