// What the providers that create users from an identity provider's answer
// share: a free, valid user name derived from an e-mail address, and the
// user role that the received role values or group names map to under the
// Authorization settings (read afresh on every call).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/authroles/auth_role.h"
#include "users/usernames/usernames.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"

namespace halyard::auth::providers::usersupport {

// The first candidate from the address's local part that validator accepts
// and checker finds free: the part before the last "@" unquoted and cut at
// its last "+", the 30 characters no name may hold made "_", a letter
// a-y put before a leading digit, fitted to 3..64 characters with "_", then
// numbered 1, 2, ... up to Authorization.MaxIncrementalUsername, always
// within 64 characters. "not an email address: %s" without an "@";
// "reached the maximum incremental username of %d for '%s'" when every
// candidate is taken or refused.
[[nodiscard]] Result<std::string> DeriveUsernameFromEmail(std::string_view email,
                                                          const users::usernames::UsernameValidator& validator,
                                                          users::usernames::UsernameAvailabilityChecker& checker);

struct Mapping {
  authroles::AuthRole Role;
  std::vector<std::string> Matches;
};

// The three configured lists, viewer first; administrator first with
// Authorization.UserRoleMappingRestrictive.
std::vector<Mapping> GetUserRoleMapping();

// The role and whether the values chose it: the value itself when it is a
// role text exactly ("" is viewer), else the default role, unmatched.
std::pair<authroles::AuthRole, bool> MatchUserRole(std::string_view value, const zqlog::DebugLogger& debug);
// The role whose list holds one of the values, the last mapping in
// GetUserRoleMapping's order winning; the default role, unmatched, when no
// list holds any.
std::pair<authroles::AuthRole, bool> MapUserRole(const std::vector<std::string>& values,
                                                 const zqlog::DebugLogger& debug);
// MapUserRole for a user's group names.
std::pair<authroles::AuthRole, bool> MapUserGroupRoles(const std::vector<std::string>& groups,
                                                       const zqlog::DebugLogger& debug);

}  // namespace halyard::auth::providers::usersupport
