/*
 * Ranks the three user roles and derives from that ranking who may take or give which role.
 * Comparisons go through rankOf, where empty or unknown text has no rank and so is neither below
 * nor above anything. The parser turns "" into viewer, so a role that came through it always has a
 * rank. The minimum over a list parses each text before comparing it for that reason.
 */
#include "auth/authroles/auth_role.h"

namespace halyard::auth::authroles {

const Error ErrUnrecognizedAuthRole = errors::New("Unrecognized auth role.");

namespace {

constexpr int kUnranked = -1;

// Rank by exact text; the empty text has no rank here, only the parsers
// read it as viewer.
int rankOf(const std::string& text) {
  if (text == "viewer") return 0;
  if (text == "publisher") return 1;
  if (text == "administrator") return 2;
  return kUnranked;
}

}  // namespace

bool AuthRole::LessThan(const AuthRole& other) const {
  const int a = rankOf(text_);
  const int b = rankOf(other.text_);
  return a != kUnranked && b != kUnranked && a < b;
}

// Equal texts are settled before the ranks are read, so an unranked role still matches itself.
bool AuthRole::MoreThanOrEqual(const AuthRole& other) const {
  if (text_ == other.text_) return true;
  const int a = rankOf(text_);
  const int b = rankOf(other.text_);
  return a != kUnranked && b != kUnranked && a > b;
}

bool AuthRole::CanSelfAssignRole(const AuthRole& other) const {
  if (text_ == other.text_) return true;
  return other.LessThan(*this);
}

// Differs from CanSelfAssignRole in one case: a viewer may take viewer for itself but not give it
// to another user.
bool AuthRole::CanAssignRole(const AuthRole& other) const {
  if (text_ == "viewer") return false;
  return MoreThanOrEqual(other);
}

bool AuthRole::AllowedDefault() const { return text_ == "viewer" || text_ == "publisher"; }

bool AuthRole::AllowedAppRole(AppRole role) const {
  return !(text_ == "viewer" && role != AppRole::Viewer);
}

// Lowers only owner and editor. A viewer with none keeps none, although AllowedAppRole refuses
// that pair.
AppRole AuthRole::EffectiveAppRole(AppRole role) const {
  if (text_ == "viewer" && (role == AppRole::Owner || role == AppRole::Editor)) {
    return AppRole::Viewer;
  }
  return role;
}

Result<AuthRole> AuthRoleFromString(std::string_view name) {
  if (name.empty() || name == "viewer") return AuthRoleViewer;
  if (name == "publisher") return AuthRolePublisher;
  if (name == "administrator") return AuthRoleAdministrator;
  return Unexpected(ErrUnrecognizedAuthRole);
}

namespace {

template <class Texts>
Result<AuthRole> minimumOf(const Texts& roles) {
  // Starts from the top rank, so a lower role replaces it: "administrator", "publisher" ends at
  // publisher. The loop does not stop at viewer, so a later unknown text still fails the call.
  AuthRole min = AuthRoleAdministrator;
  if (roles.size() == 0) return AuthRoleViewer;
  for (std::string_view text : roles) {
    HY_TRY_ASSIGN(AuthRole role, AuthRoleFromString(text));
    if (role.LessThan(min)) min = role;
  }
  return min;
}

}  // namespace

Result<AuthRole> MinimumAuthRole(std::span<const std::string> roles) { return minimumOf(roles); }

Result<AuthRole> MinimumAuthRole(std::initializer_list<std::string_view> roles) { return minimumOf(roles); }

}  // namespace halyard::auth::authroles
