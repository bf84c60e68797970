#include "auth/providers/providers.h"

#include "auth/providers/password/password.h"
#include "util/fmt.h"

namespace halyard::auth::providers {

bool IsAvailable(std::string_view name) { return name == authcontext::authproviders::Password; }

Result<std::shared_ptr<authcontext::AuthProvider>> NewProvider(
    std::string_view name, std::shared_ptr<store::Store> store,
    std::shared_ptr<authcontext::PostLoginEnforcer> enforcer, std::shared_ptr<users::Nameservice>) {
  namespace names = authcontext::authproviders;
  if (name == names::Password) {
    HY_TRY_ASSIGN(auto provider, password::NewAuthProvider(std::move(store), std::move(enforcer)));
    return std::shared_ptr<authcontext::AuthProvider>(std::move(provider));
  }
  if (name == names::PAM || name == names::LDAP || name == names::SAML || name == names::Proxy ||
      name == names::OAuth2) {
    return Unexpected(Errorf("authentication provider %q is not available in this build", std::string(name)));
  }
  return Unexpected(Errorf("unsupported authentication provider: %s", std::string(name)));
}

}  // namespace halyard::auth::providers
