// Builds the one configured authentication provider at start-up.
#pragma once

#include <memory>
#include <string_view>

#include "auth/authcontext/provider.h"
#include "store/store.h"
#include "users/nameservice.h"

namespace halyard::auth::providers {

// The provider named by Authentication.Provider, compared exactly.
// "unsupported authentication provider: %s" for a name no provider has;
// a provider this build lacked would be refused with "authentication
// provider %q is not available in this build". A constructor's error comes
// back as it is.
[[nodiscard]] Result<std::shared_ptr<authcontext::AuthProvider>> NewProvider(
    std::string_view name, std::shared_ptr<store::Store> store,
    std::shared_ptr<authcontext::PostLoginEnforcer> enforcer, std::shared_ptr<users::Nameservice> nameservice);

// Whether NewProvider can build the named provider.
bool IsAvailable(std::string_view name);

}  // namespace halyard::auth::providers
