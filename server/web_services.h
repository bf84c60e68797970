// The makers of the services of the front handler that answer from memory
// or from files, or pass requests on: extend-session, token, health check,
// ping, the metrics proxy, the sitemap, the favicon, logo and robots files,
// the file services, the root redirect and the bundle preview, for the rows
// of the service table.
#pragma once

#include "server/web_tables.h"

namespace halyard::server {

// The server's one token manager (Applications.TokenLifetime), made once.
std::shared_ptr<tokenmanager::TokenManager> SharedTokenManager(WebBuild& b);

[[nodiscard]] Result<services::ServiceFactory> MakeExtendSessionService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeTokenService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeHealthCheckService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakePingService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeMetricsService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeSitemapService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakePreviewService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeFaviconService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeLogoService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeRobotsService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeAssetService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakePreviewAssetsService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeUnauthorizedAssetsService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeDocsService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeLandingService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeRootRedirectService(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeDashboardService(WebBuild& b);

}  // namespace halyard::server
