// Which user names the system accepts: the strict rule of the password
// provider (its users pick their own names) and the permissive rule of the
// providers whose names come from outside and must be taken as they are.
#pragma once

#include <array>
#include <string_view>

#include "util/errors.h"

namespace halyard::users::usernames {

class UsernameValidator {
 public:
  virtual ~UsernameValidator() = default;
  // Empty when the name is acceptable; API error 107 for a prohibited name,
  // API error 7 for one the rule refuses.
  [[nodiscard]] virtual Status IsUsernameValid(std::string_view name) const = 0;
  virtual std::string_view Name() const = 0;
};

class UsernameAvailabilityChecker {
 public:
  virtual ~UsernameAvailabilityChecker() = default;
  // Whether no stored user holds the name, ignoring case.
  [[nodiscard]] virtual Result<bool> IsUsernameAvailable(std::string_view name) = 0;
};

// 3 to 64 ASCII letters, digits, underscores and periods, starting with a
// letter ("default").
class DefaultUsernameValidator final : public UsernameValidator {
 public:
  [[nodiscard]] Status IsUsernameValid(std::string_view name) const override;
  std::string_view Name() const override { return "default"; }
};

// Any name that is not prohibited, the empty one included ("permissive").
class PermissiveUsernameValidator final : public UsernameValidator {
 public:
  [[nodiscard]] Status IsUsernameValid(std::string_view name) const override;
  std::string_view Name() const override { return "permissive"; }
};

// The reserved names (lower case); vanity paths may not start with them
// either.
extern const std::array<std::string_view, 20> ProhibitedUsernames;

// Whether the lower-cased name is one of ProhibitedUsernames exactly.
bool IsProhibitedUsername(std::string_view name);

// The validator's verdict; then, only with uniqueUsernames, API error 8 when
// the checker finds the name taken (a checker failure comes back as it is).
[[nodiscard]] Status ValidateUsername(UsernameAvailabilityChecker& checker, const UsernameValidator& validator,
                                      std::string_view name, bool uniqueUsernames);

}  // namespace halyard::users::usernames
