#include "server/web_tables.h"

#include "auth/authcontext/provider.h"
#include "auth/authheader/authheader.h"
#include "auth/httpauth/httpauth.h"
#include "auth/providers/token/token.h"
#include "filters/content_filters.h"
#include "filters/tableau_integration_filter.h"
#include "logger/debug/regions.h"
#include "server/web_auth.h"
#include "server/web_content.h"
#include "server/web_filters.h"
#include "server/web_services.h"
#include "services/filters/header_filters.h"
#include "services/oauth2/login_redirect_filter.h"
#include "services/sockjs/filter.h"

namespace halyard::server {
namespace {

const config::Configuration& c(const WebBuild& b) { return *b.cfg; }
constexpr services::Blocking N = services::Blocking::kNever;
constexpr services::Blocking M = services::Blocking::kMay;
bool providerSays(const WebBuild& b, bool auth::authcontext::ProviderAttributes::*attribute) {
  return b.in.provider && b.in.provider->Attributes().*attribute;
}

// Hints: the requests a filter can act on, each what the filter itself
// tests first; it passes every other request on untouched.
bool forContent(const http::Request&, const services::RequestEnv& env) { return env.AppSpec != nullptr; }
bool forConfigurePaths(const http::Request& r, const services::RequestEnv&) {
  return r.URL.Path.starts_with("/__configure__/");
}
// Every path but the API's: the services that match a fixed path or a
// prefix of their own.
bool outsideAPI(const http::Request& r, const services::RequestEnv&) { return !r.URL.Path.starts_with("/__api__/"); }
// The authentication steps log their passing on in the session region.
bool sessionDebugOn() { return zqlog::Enabled(logger::debug::Session); }
// The key step reads its key, and the token step its token, from headers.
bool forKeyHeaders(const http::Request& r, const services::RequestEnv&) {
  return sessionDebugOn() || auth::authheader::MayCarryKey(r.Header);
}
bool forTokenHeaders(const http::Request& r, const services::RequestEnv&) {
  return sessionDebugOn() || auth::providers::token::MayCarryToken(r.Header);
}
bool forSessionCookies(const http::Request& r, const services::RequestEnv& env) {
  return sessionDebugOn() || auth::httpauth::CookieFilterApplies(r, env);
}

// Settings under which a filter acts on no request, read as its maker reads
// them.
bool noCustomHeaders(const WebBuild& b) { return c(b).Server.CustomHeaders.Get().empty(); }
bool noRootRedirect(const WebBuild& b) { return c(b).Server.RootRedirect.empty(); }
// The provider's header step passes every request on.
bool basicAuthOff(const WebBuild& b) {
  return !c(b).Authentication.BasicAuth && providerSays(b, &auth::authcontext::ProviderAttributes::SupportsBasicAuth);
}
bool noClientVersionBounds(const WebBuild& b) {
  return !c(b).Server.MinDockhandVersion.Parsed().IsSet() && !c(b).Server.MaxDockhandVersion.Parsed().IsSet();
}
// The services found by a marker of their own anywhere in the path, each
// starting "/__" ("/__token__", "/__assets__"): a path holding none cannot
// be theirs. An API path's leading "/__api__" is no such marker, and its
// next slash is where one could start.
bool mayHoldMarker(const http::Request& r, const services::RequestEnv&) {
  std::string_view p = r.URL.Path;
  if (p.starts_with("/__api__/")) p.remove_prefix(8);
  return p.find('_') != std::string_view::npos && p.contains("/__");
}
// The preview pages' own paths.
bool forPreviewPaths(const http::Request& r, const services::RequestEnv&) { return r.URL.Path.starts_with("/preview/"); }

}  // namespace

bool IdleFilterHint(const http::Request&, const services::RequestEnv&) { return sessionDebugOn(); }

std::string RowName(std::string_view name, const WebBuild& b) {
  std::string out(name);
  if (auto at = out.find("%s"); at != std::string::npos) {
    out.replace(at, 2, b.in.provider ? b.in.provider->Name() : std::string());
  }
  return out;
}

// One row per line: number, name, server only, whether it may block (N: it
// never does, it answers from memory or returns util::ErrWouldBlock first;
// M: it may), condition, maker, fatal text and, for a filter, the hint of
// the requests it can act on (none: every request) and the settings under
// which it acts on none.
const std::vector<FilterRow>& FilterRows() {
  static const std::vector<FilterRow> rows = {
      {1, "custom_headers", false, N, nullptr, MakeCustomHeaders, "Error: Unable to initialize custom headers: %s", nullptr, noCustomHeaders},
      {2, "permanent_secure", false, N, [](const WebBuild& b) { return c(b).HTTPS.Permanent || c(b).HTTP.ForceSecure; }, MakeStrictTransportSecurity, ""},
      {3, "x_content_type", false, N, [](const WebBuild& b) { return !c(b).Server.ContentTypeSniffing; }, MakeXContentType, ""},
      {4, "x_correlation_id", false, N, nullptr, MakeCorrelationID, ""},
      {5, "headers", false, N, nullptr, MakeHeaders, ""},
      {6, "debug_proxy_headers", false, N, [](const WebBuild& b) { return c(b).Server.ProxyHeaderLogging; }, MakeDebugProxyHeaders, ""},
      {7, "url_normalization", false, N, nullptr, MakeURLNormalization, ""},
      {8, "clearCredentialsFilter", false, N, [](const WebBuild& b) { return !c(b).Authentication.PassthroughCredsHeader; }, MakeClearCredentials, "", services::filters::CarriesProxyCredentials},
      {9, "baseURLRedirect", false, N, nullptr, MakeBaseURLRedirect, "", nullptr, noRootRedirect},
      {10, "TableauIntegration", true, N, [](const WebBuild& b) { return c(b).TableauIntegration.Enabled; }, MakeTableauIntegrationFilter, "Error: Unable to initialize the tableau analytics extensions integration: %s", filters::IsAnalyticsExtensionRequest},
      {11, "keyAuthSession", true, N, [](const WebBuild& b) { return c(b).Authentication.APIKeyAuth; }, &MakeKeyAuthFilter, "", forKeyHeaders},
      {12, "tokenAuthSession", true, N, nullptr, &MakeTokenAuthFilter, "", forTokenHeaders},
      {13, "%sAuthSessionHeader", true, N, [](const WebBuild& b) { return providerSays(b, &auth::authcontext::ProviderAttributes::UsesHeaders); }, &MakeProviderHeaderFilter, "", nullptr, basicAuthOff},
      {14, "legacy-cookie", true, N, nullptr, MakeCookieDuplicator, ""},
      {15, "%sAuthSessionCookie", true, N, [](const WebBuild& b) { return providerSays(b, &auth::authcontext::ProviderAttributes::HandlesLogin); }, &MakeProviderCookieFilter, "", forSessionCookies},
      {16, "UserActivity", true, N, nullptr, &MakeUserActivityFilter, "", auth::httpauth::HasActivity},
      {17, "dockhandVersion", true, N, nullptr, MakeDockhandVersion, "", nullptr, noClientVersionBounds},
      {18, "workerId", false, N, nullptr, MakeWorkerIdFilter, "", filters::MayNameWorker},
      {19, "appSpec", false, N, nullptr, MakeAppSpecFilter, "", filters::MayNameContent},
      {20, "thumbnail", true, N, nullptr, MakeThumbnailFilter, "", forContent},
      {21, "rebuild", true, N, [](const WebBuild& b) { return b.in.buildManager != nullptr; }, MakeRebuildFilter, "", forContent},
      {22, "configureAppSpec", true, N, nullptr, MakeConfigureAppSpecFilter, "", forConfigurePaths},
      {23, "guid", true, N, nullptr, MakeGUIDFilter, ""},
      {24, "trailingSlash", false, N, nullptr, MakeTrailingSlash, "", forContent},
      {25, "sockJS", false, N, [](const WebBuild& b) { return b.in.registry != nullptr; }, MakeSockJSFilter, "", forContent},
      {26, "sockJsApi", true, N, [](const WebBuild& b) { return b.metrics != nullptr; }, MakeSockJsApiFilter, "", services::sockjsfilter::MayBeSockJS},
      {27, "oauth_integration_header_filter", false, N, [](const WebBuild& b) { return c(b).Applications.OAuthIntegrationsEnabled; }, MakeClearOAuthIntegrationHeaders, "", services::filters::CarriesIntegrationToken},
      {28, "oauth_integration_redirect_filter", true, N, [](const WebBuild& b) { return c(b).Applications.OAuthIntegrationsEnabled; }, &MakeOAuthIntegrationRedirectFilter, "", services::oauth2::MayWantSignInCheck},
  };
  return rows;
}

const std::vector<ServiceRow>& ServiceRows() {
  static const std::vector<ServiceRow> rows = {
      {1, "extendsession", false, M, nullptr, MakeExtendSessionService, "", mayHoldMarker},
      {2, "token", false, M, nullptr, MakeTokenService, "", mayHoldMarker},
      {3, "healthcheck", false, M, nullptr, MakeHealthCheckService, ""},
      {4, "ping", false, M, nullptr, MakePingService, "", outsideAPI},
      {5, "scim", false, M, [](const WebBuild& b) { return b.in.provider != nullptr; }, &MakeScimService, "", outsideAPI},
      {6, "metrics", true, M, nullptr, MakeMetricsService, "", mayHoldMarker},
      {7, "sitemap", true, M, [](const WebBuild& b) { return c(b).Server.EnableSitemap; }, MakeSitemapService, "", outsideAPI},
      {8, "favicon", false, N, nullptr, MakeFaviconService, ""},
      {9, "logo", false, N, nullptr, MakeLogoService, ""},
      {10, "robots", false, N, [](const WebBuild& b) { return !c(b).Server.Robots.empty(); }, MakeRobotsService, "", outsideAPI},
      {11, "asset", false, N, nullptr, MakeAssetService, "", mayHoldMarker},
      {12, "previewAssets", true, N, nullptr, MakePreviewAssetsService, "", mayHoldMarker},
      {13, "unauthorizedAssets", true, N, nullptr, MakeUnauthorizedAssetsService, "", mayHoldMarker},
      {14, "docs", true, N, nullptr, MakeDocsService, "", outsideAPI},
      {15, "landing", true, N, [](const WebBuild& b) { return !c(b).Server.LandingDir.empty(); }, MakeLandingService, "", outsideAPI},
      {16, "oauth_server", true, M, [](const WebBuild& b) { return c(b).Server.OAuthClientsEnabled; }, &MakeOAuthServerService, "", outsideAPI},
      {17, "api", true, N, nullptr, &MakeApiService, ""},
      {18, "root_redirect", true, N, nullptr, MakeRootRedirectService, ""},
      {19, "dashboard", true, N, nullptr, MakeDashboardService, ""},
      {20, "preview", true, M, [](const WebBuild& b) { return c(b).EarlyAccess.ContentPreview; }, MakePreviewService, "Could not initiate preview service: %s", forPreviewPaths},
      {21, "content", false, N, nullptr, MakeContentService, "Error: Unable to initialize the content service: %s"},
      {22, "oauth_integration", true, M, [](const WebBuild& b) { return c(b).Applications.OAuthIntegrationsEnabled; }, &MakeOAuthIntegrationService, ""},
      {23, "idp", true, M, [](const WebBuild& b) { return c(b).Applications.OAuthIntegrationsEnabled; }, &MakeIdpService, ""},
  };
  return rows;
}

}  // namespace halyard::server
