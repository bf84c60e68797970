/*
 * Decides whether a user name is acceptable. Both validators refuse reserved names first, and the
 * strict one then applies a pattern. ValidateUsername runs a validator and, where names must be
 * unique, asks the checker afterwards, so a refused name costs no lookup.
 */
#include "users/usernames/usernames.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "api/api_error.h"

namespace halyard::users::usernames {

// Entries must be lower case to match. The size must equal their number: with fewer names the
// spare elements would be empty and make the empty name prohibited.
const std::array<std::string_view, 20> ProhibitedUsernames = {
    "halyard", "apps",    "users",        "groups",  "setpassword", "user-completion", "confirm",
    "recent",  "reports", "plots",        "unpublished", "settings", "metrics",        "tokens",
    "help",    "login",   "welcome",      "register", "resetpassword", "content"};

namespace {

const RE2& validUsername() {
  // One letter plus 2 to 63 more characters gives lengths of 3 to 64. The pattern is compiled
  // once, on first use.
  static const RE2 re("^[a-zA-Z][a-zA-Z0-9_.]{2,63}$");
  return re;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return out;
}

}  // namespace

bool IsProhibitedUsername(std::string_view name) {
  // ASCII folding is enough: every reserved name is ASCII, and a non-ASCII
  // letter must not fold onto one.
  const std::string lower = asciiLower(name);
  return std::find(ProhibitedUsernames.begin(), ProhibitedUsernames.end(), lower) != ProhibitedUsernames.end();
}

Status DefaultUsernameValidator::IsUsernameValid(std::string_view name) const {
  // Checked first so that user-completion gives 107, not the 7 its hyphen would earn.
  if (IsProhibitedUsername(name)) return Unexpected(api::NewApiUserError(107));
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), validUsername())) {
    return Unexpected(api::NewApiUserError(7));
  }
  return Ok();
}

Status PermissiveUsernameValidator::IsUsernameValid(std::string_view name) const {
  if (IsProhibitedUsername(name)) return Unexpected(api::NewApiUserError(107));
  return Ok();
}

Status ValidateUsername(UsernameAvailabilityChecker& checker, const UsernameValidator& validator,
                        std::string_view name, bool uniqueUsernames) {
  HY_TRY(validator.IsUsernameValid(name));
  if (!uniqueUsernames) return Ok();
  HY_TRY_ASSIGN(bool available, checker.IsUsernameAvailable(name));
  if (!available) return Unexpected(api::NewApiUserError(8));
  return Ok();
}

}  // namespace halyard::users::usernames
