// The makers of the content filters and the content service, for the rows
// of the filter and service tables.
#pragma once

#include "server/web_tables.h"

namespace halyard::services::common {
class AppSpecAuthorizer;
class SimpleCredentialsStore;
}

namespace halyard::server {

// The content authoriser, made once: the server's over the permission
// checker, the engine runner's allowing everything.
std::shared_ptr<services::common::AppSpecAuthorizer> SharedContentAuthorizer(WebBuild& b);

// The viewers' group listings over the caches; null without the store, but
// in the engine runner, which keeps no accounts, a listing of no groups.
std::shared_ptr<services::common::SimpleCredentialsStore> CredentialsStore(const WebBuild& b);

// The analytics extension's /info and /evaluate, before authentication.
[[nodiscard]] Result<services::Filter> MakeTableauIntegrationFilter(WebBuild& b);
[[nodiscard]] Result<services::Filter> MakeWorkerIdFilter(WebBuild& b);
[[nodiscard]] Result<services::Filter> MakeAppSpecFilter(WebBuild& b);
[[nodiscard]] Result<services::Filter> MakeThumbnailFilter(WebBuild& b);
[[nodiscard]] Result<services::Filter> MakeRebuildFilter(WebBuild& b);
[[nodiscard]] Result<services::Filter> MakeConfigureAppSpecFilter(WebBuild& b);
[[nodiscard]] Result<services::Filter> MakeGUIDFilter(WebBuild& b);
[[nodiscard]] Result<services::ServiceFactory> MakeContentService(WebBuild& b);

}  // namespace halyard::server
