/*
 * Makes the filters that work on headers, paths and client versions. Some makers pass on settings
 * from the configuration; where a filter needs none, the maker may simply wrap a plain function.
 * They keep nothing in WebBuild, so they can be called in any order, and the filter table decides
 * which are used and where they stand in the chain.
 */
#include "server/web_filters.h"

#include "logger/debug/regions.h"
#include "services/filters/cookie_duplicator.h"
#include "services/filters/dockhand_version.h"
#include "services/filters/header_filters.h"
#include "services/filters/path_filters.h"

namespace halyard::server {

namespace f = services::filters;

Result<services::Filter> MakeCustomHeaders(WebBuild& b) {
  return f::CreateCustomHeaderFilter(b.cfg->Server.CustomHeaders.Get());
}
Result<services::Filter> MakeStrictTransportSecurity(WebBuild& b) { return f::HTTPStrictTransportSecurityFilter(b.cfg); }
Result<services::Filter> MakeXContentType(WebBuild&) { return services::Filter(f::XContentTypeFilter); }
Result<services::Filter> MakeCorrelationID(WebBuild&) { return services::Filter(f::CorrelationIDHeaderFilter); }
// Uses the dashboard's frame options; content has its own, FrameOptionsContent, set in
// MakeContentService.
Result<services::Filter> MakeHeaders(WebBuild& b) {
  return f::NewHeadersFilter(b.cfg->Server.ServerName, b.cfg->Server.FrameOptionsDashboard.Value());
}
Result<services::Filter> MakeDebugProxyHeaders(WebBuild&) {
  return f::NewDebugProxyHeadersFilter(zqlog::NewDebugLogger(logger::debug::ProxyHeaders));
}
Result<services::Filter> MakeURLNormalization(WebBuild& b) {
  auto debug = zqlog::NewDebugLogger(logger::debug::URLNormalization);
  // Read once, when the filter is made, so the choice holds for that filter's whole life.
  if (b.cfg->Server.URLNormalizationRedirects) return f::NewURLNormalizationRedirectFilter(debug);
  return f::NewURLNormalizationRewriteFilter(debug);
}
Result<services::Filter> MakeClearCredentials(WebBuild&) { return services::Filter(f::ClearCredentialsFilter); }
Result<services::Filter> MakeBaseURLRedirect(WebBuild& b) { return f::NewBaseURLRedirectFilter(b.cfg); }
Result<services::Filter> MakeCookieDuplicator(WebBuild&) { return f::NewCookieDuplicator(); }
// With neither bound set, noClientVersionBounds in the filter table marks this filter as acting on
// no request.
Result<services::Filter> MakeDockhandVersion(WebBuild& b) {
  return f::NewDockhandVersionFilter(b.cfg->Server.MinDockhandVersion.Parsed(), b.cfg->Server.MaxDockhandVersion.Parsed());
}
Result<services::Filter> MakeTrailingSlash(WebBuild&) { return services::Filter(f::TrailingSlashFilter); }
Result<services::Filter> MakeClearOAuthIntegrationHeaders(WebBuild&) {
  return services::Filter(f::ClearOAuthIntegrationHeadersFilter);
}

}  // namespace halyard::server
