// The token services under "/__token__": a browser asks for a short-lived
// token standing for its identity (headers, user, credentials, address) and
// presents it where it cannot send cookies; the SockJS filter exchanges it.
#pragma once

#include <memory>
#include <string>

#include "services/common/authorizers.h"
#include "services/service.h"
#include "tokenmanager/token_manager.h"

namespace halyard::services::token {

// The server's: any path holding "/__token__", from anyone. A method other
// than GET is 405 with "Allow: GET". The token carries the confirmed user
// and the viewer's credentials (JSON null without a user); a failed group
// listing answers 500 "Failed to create token from identity", a failed
// creation 500 "Failed to create token". Frame options are the content's for
// a content page, the dashboard's otherwise.
ServiceFactory NewServiceFactory(std::shared_ptr<common::SimpleCredentialsStore> store,
                                 std::shared_ptr<tokenmanager::TokenManager> tokens,
                                 std::string frameOptionsDashboard, std::string frameOptionsContent);

// The engine runner's: no user, and as credentials the incoming
// "Brisca-Server-Credentials" text when there is one.
ServiceFactory NewEngineServiceFactory(std::shared_ptr<tokenmanager::TokenManager> tokens, std::string frameOptions);

}  // namespace halyard::services::token
