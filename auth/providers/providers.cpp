/*
 * Maps a provider name from the settings to the function that builds it, through one fixed table.
 * NewProvider finds the row, bundles the shared services and calls the row's builder; IsAvailable
 * consults the same table, so the two agree on which names can be built.
 */
#include "auth/providers/providers.h"

#include <array>

#include "auth/providers/ldap/auth_provider.h"
#include "auth/providers/oauth2/oauth2.h"
#include "auth/providers/pam/pam.h"
#include "auth/providers/password/password.h"
#include "auth/providers/proxy/proxy.h"
#include "auth/providers/saml/saml.h"
#include "util/fmt.h"

namespace halyard::auth::providers {

namespace {

// One bundle gives all builders the same signature, though some ignore the nameservice.
struct deps {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<authcontext::PostLoginEnforcer> enforcer;
  std::shared_ptr<users::Nameservice> nameservice;
};

using builder = Result<std::shared_ptr<authcontext::AuthProvider>> (*)(deps&);

// Each constructor returns a Result of its own class; this converts it to the base class the
// builder type demands and passes an error on unchanged.
template <class P>
Result<std::shared_ptr<authcontext::AuthProvider>> widened(Result<std::shared_ptr<P>> made) {
  if (!made) return Unexpected(made.error());
  return std::shared_ptr<authcontext::AuthProvider>(std::move(*made));
}

struct row {
  std::string_view name;
  // None for a provider this build does not have yet.
  builder build;
};

namespace names = authcontext::authproviders;

// Every provider name the settings accept, in the order of the catalogue.
const std::array<row, 6> kProviders = {{
    {names::Password, [](deps& d) { return widened(password::NewAuthProvider(d.store, d.enforcer)); }},
    {names::PAM, [](deps& d) { return widened(pam::NewAuthProvider(d.store, d.enforcer)); }},
    {names::LDAP, [](deps& d) { return widened(ldap::NewAuthProvider(d.store, d.enforcer, d.nameservice)); }},
    {names::SAML,
     [](deps& d) { return widened(saml::NewAuthProvider(d.store, d.enforcer, d.nameservice)); }},
    {names::Proxy, [](deps& d) { return widened(proxy::NewAuthProvider(d.store, d.enforcer)); }},
    {names::OAuth2,
     [](deps& d) { return widened(oauth2::NewAuthProvider(d.store, d.enforcer, d.nameservice)); }},
}};

// Exact, case-sensitive match. The pointer refers to the constant table and stays valid; null
// means an unknown name.
const row* find(std::string_view name) {
  for (const row& r : kProviders) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace

bool IsAvailable(std::string_view name) {
  const row* r = find(name);
  return r != nullptr && r->build != nullptr;
}

Result<std::shared_ptr<authcontext::AuthProvider>> NewProvider(
    std::string_view name, std::shared_ptr<store::Store> store,
    std::shared_ptr<authcontext::PostLoginEnforcer> enforcer, std::shared_ptr<users::Nameservice> nameservice) {
  const row* r = find(name);
  if (r == nullptr) return Unexpected(Errorf("unsupported authentication provider: %s", std::string(name)));
  // The name is known but has no builder, which gets an error distinct from that for an unknown
  // name.
  if (r->build == nullptr) {
    return Unexpected(Errorf("authentication provider %q is not available in this build", std::string(name)));
  }
  // Lives only for this call, so a builder must copy the pointers it wants to keep.
  deps d{std::move(store), std::move(enforcer), std::move(nameservice)};
  return r->build(d);
}

}  // namespace halyard::auth::providers
