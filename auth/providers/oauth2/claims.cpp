#include "auth/providers/oauth2/claims.h"

#include "auth/providers/baseprovider/baseprovider.h"
#include "util/fmt.h"

namespace halyard::auth::providers::oauth2 {

std::string_view UserClaimName(UserClaim kind) {
  switch (kind) {
    case UserClaim::UniqueId: return "UniqueId";
    case UserClaim::Email: return "Email";
    case UserClaim::Username: return "Username";
    case UserClaim::FirstName: return "FirstName";
    case UserClaim::LastName: return "LastName";
    case UserClaim::Role: return "Role";
    case UserClaim::Groups: return "Groups";
    case UserClaim::PosixUsername: return "PosixUsername";
    case UserClaim::PosixUID: return "PosixUID";
  }
  return "";
}

const std::string& ClaimSetting(const config::Configuration& cfg, UserClaim kind) {
  const auto& o = cfg.OAuth2;
  switch (kind) {
    case UserClaim::UniqueId: return o.UniqueIdClaim;
    case UserClaim::Email: return o.EmailClaim;
    case UserClaim::Username: return o.UsernameClaim;
    case UserClaim::FirstName: return o.FirstNameClaim;
    case UserClaim::LastName: return o.LastNameClaim;
    case UserClaim::Role: return o.RoleClaim;
    case UserClaim::Groups: return o.GroupsClaim;
    case UserClaim::PosixUsername: return o.PosixUsernameClaim;
    case UserClaim::PosixUID: return o.PosixUIDClaim;
  }
  return o.UniqueIdClaim;
}

Result<std::string> GetClaimValue(const Claims& claims, UserClaim kind) {
  auto cfg = baseprovider::Settings();
  const std::string name = ClaimSetting(*cfg, kind);
  if (name.empty()) return std::string();
  auto it = claims.find(name);
  if (it == claims.end()) return Unexpected(Errorf("could not find claim '%s' to use as %s", name, UserClaimName(kind)));
  return it->second;
}

}  // namespace halyard::auth::providers::oauth2
