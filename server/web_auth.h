// The makers of the front handler's authentication rows (API keys, content
// tokens, the provider's headers and session cookie, user activity) and of
// the "api", "oauth_server" and "idp" services, over the components the entry point built.
#pragma once

#include <memory>

#include "server/web_tables.h"

namespace halyard::server {

[[nodiscard]] Result<services::Filter> MakeKeyAuthFilter(WebBuild& b);
[[nodiscard]] Result<services::Filter> MakeTokenAuthFilter(WebBuild& b);
[[nodiscard]] Result<services::Filter> MakeProviderHeaderFilter(WebBuild& b);
[[nodiscard]] Result<services::Filter> MakeProviderCookieFilter(WebBuild& b);
[[nodiscard]] Result<services::Filter> MakeUserActivityFilter(WebBuild& b);

// The one content permission checker, over the store and the provider;
// null without either.
std::shared_ptr<api::permissions::PermissionChecker> SharedPermissionChecker(WebBuild& b);

// The route table over the entry point's services; an active route whose
// service is missing fails start-up.
[[nodiscard]] Result<services::ServiceFactory> MakeApiService(WebBuild& b);

// The authorisation server for outside clients and the OpenID provider's
// documents.
[[nodiscard]] Result<services::ServiceFactory> MakeOAuthServerService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeIdpService(WebBuild& b);
// The SCIM service over the provider's name; it answers while that
// provider's SCIM setting is on.
[[nodiscard]] Result<services::ServiceFactory> MakeScimService(WebBuild& b);
// The /__oauth__/ sign-in service of Viewer integrations and the filter that
// sends viewers of interactive content to it.
[[nodiscard]] Result<services::ServiceFactory> MakeOAuthIntegrationService(WebBuild& b);
[[nodiscard]] Result<services::Filter> MakeOAuthIntegrationRedirectFilter(WebBuild& b);

}  // namespace halyard::server
