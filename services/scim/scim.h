// The SCIM 2.0 provisioning service under /scim/v2: an identity provider
// keeps the server's users and groups in step with an administrator's API
// key. It answers only while the provider is "saml" with SAML.EnableSCIM or
// "oauth2" with OAuth2.EnableSCIM, both read on every request.
#pragma once

#include <memory>
#include <string>

#include "services/service.h"
#include "store/store.h"
#include "zqlog/logger.h"

namespace halyard::services::scim {

// The service over the store, the logger its handlers write their failures
// to, and the authentication provider's name; every call gives the same one.
// Builds the schema registry first, so a broken one stops start-up.
ServiceFactory NewServiceFactory(std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger,
                                 std::string providerName);

}  // namespace halyard::services::scim
