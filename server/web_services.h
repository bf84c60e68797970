// The makers of the small services of the front handler: extend-session,
// token and ping, for the rows of the service table.
#pragma once

#include "server/web_tables.h"

namespace halyard::server {

// The server's one token manager (Applications.TokenLifetime), made once.
std::shared_ptr<tokenmanager::TokenManager> SharedTokenManager(WebBuild& b);

[[nodiscard]] Result<services::ServiceFactory> MakeExtendSessionService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeTokenService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakePingService(WebBuild& b);

}  // namespace halyard::server
