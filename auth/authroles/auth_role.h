// User roles ("viewer" < "publisher" < "administrator") and the rules for who
// may take or hand out which role. Used by every authorisation check.
// Comparisons work on the exact text: parse stored text with AuthRoleFromString
// first, since only that treats the empty text as "viewer".
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "auth/authroles/app_role.h"
#include "util/errors.h"

namespace halyard::auth::authroles {

// A user role. Any text can be held; only the three role texts have a rank.
class AuthRole {
 public:
  AuthRole() = default;
  explicit AuthRole(std::string text) : text_(std::move(text)) {}

  // The texts are identical.
  bool Equal(const AuthRole& other) const { return text_ == other.text_; }
  // Ranked strictly below other; false when either is unranked.
  bool LessThan(const AuthRole& other) const;
  // Identical texts (ranked or not), or ranked strictly above other.
  bool MoreThanOrEqual(const AuthRole& other) const;
  // Whether a user holding this role may give itself other (same or lower).
  bool CanSelfAssignRole(const AuthRole& other) const;
  // Whether a user holding this role may give another user other; a viewer
  // may assign nothing.
  bool CanAssignRole(const AuthRole& other) const;
  // Only "viewer" and "publisher" may be the configured role of new users.
  bool AllowedDefault() const;
  // A viewer may hold no content role but viewer.
  bool AllowedAppRole(AppRole role) const;
  // The content role a user of this role really gets: viewers are capped at
  // viewer, "none" stays "none".
  AppRole EffectiveAppRole(AppRole role) const;

  const std::string& String() const { return text_; }

  friend bool operator==(const AuthRole&, const AuthRole&) = default;

 private:
  std::string text_;
};

inline const AuthRole AuthRoleViewer{"viewer"};
inline const AuthRole AuthRolePublisher{"publisher"};
inline const AuthRole AuthRoleAdministrator{"administrator"};

// The error of every unrecognised role text: "Unrecognized auth role.".
extern const Error ErrUnrecognizedAuthRole;

// Parses a role exactly (case matters); "" is viewer. Any other text gives
// ErrUnrecognizedAuthRole; callers that fall back use value_or(AuthRoleViewer).
[[nodiscard]] Result<AuthRole> AuthRoleFromString(std::string_view name);

// The least ranked of the texts ("" counts as viewer); viewer for an empty
// list. The first unrecognised text fails with ErrUnrecognizedAuthRole.
[[nodiscard]] Result<AuthRole> MinimumAuthRole(std::span<const std::string> roles);
// The same over texts held elsewhere, without copies of them.
[[nodiscard]] Result<AuthRole> MinimumAuthRole(std::initializer_list<std::string_view> roles);

}  // namespace halyard::auth::authroles
