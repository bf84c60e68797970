#include "server/web_tables.h"

#include "auth/authcontext/provider.h"
#include "server/web_auth.h"
#include "server/web_content.h"
#include "server/web_filters.h"

namespace halyard::server {
namespace {

const config::Configuration& c(const WebBuild& b) { return *b.cfg; }
bool providerSays(const WebBuild& b, bool auth::authcontext::ProviderAttributes::*attribute) {
  return b.in.provider && b.in.provider->Attributes().*attribute;
}

}  // namespace

std::string RowName(std::string_view name, const WebBuild& b) {
  std::string out(name);
  if (auto at = out.find("%s"); at != std::string::npos) {
    out.replace(at, 2, b.in.provider ? b.in.provider->Name() : std::string());
  }
  return out;
}

// One row per line: number, name, server only, condition, maker, fatal text.
const std::vector<FilterRow>& FilterRows() {
  static const std::vector<FilterRow> rows = {
      {1, "custom_headers", false, nullptr, MakeCustomHeaders, "Error: Unable to initialize custom headers: %s"},
      {2, "permanent_secure", false, [](const WebBuild& b) { return c(b).HTTPS.Permanent || c(b).HTTP.ForceSecure; }, MakeStrictTransportSecurity, ""},
      {3, "x_content_type", false, [](const WebBuild& b) { return !c(b).Server.ContentTypeSniffing; }, MakeXContentType, ""},
      {4, "x_correlation_id", false, nullptr, MakeCorrelationID, ""},
      {5, "headers", false, nullptr, MakeHeaders, ""},
      {6, "debug_proxy_headers", false, [](const WebBuild& b) { return c(b).Server.ProxyHeaderLogging; }, MakeDebugProxyHeaders, ""},
      {7, "url_normalization", false, nullptr, MakeURLNormalization, ""},
      {8, "clearCredentialsFilter", false, [](const WebBuild& b) { return !c(b).Authentication.PassthroughCredsHeader; }, MakeClearCredentials, ""},
      {9, "baseURLRedirect", false, nullptr, MakeBaseURLRedirect, ""},
      {10, "TableauIntegration", true, [](const WebBuild& b) { return c(b).TableauIntegration.Enabled; }, nullptr, "Error: Unable to initialize the tableau analytics extensions integration: %s"},
      {11, "keyAuthSession", true, [](const WebBuild& b) { return c(b).Authentication.APIKeyAuth; }, &MakeKeyAuthFilter, ""},
      {12, "tokenAuthSession", true, nullptr, &MakeTokenAuthFilter, ""},
      {13, "%sAuthSessionHeader", true, [](const WebBuild& b) { return providerSays(b, &auth::authcontext::ProviderAttributes::UsesHeaders); }, &MakeProviderHeaderFilter, ""},
      {14, "legacy-cookie", true, nullptr, MakeCookieDuplicator, ""},
      {15, "%sAuthSessionCookie", true, [](const WebBuild& b) { return providerSays(b, &auth::authcontext::ProviderAttributes::HandlesLogin); }, &MakeProviderCookieFilter, ""},
      {16, "UserActivity", true, nullptr, &MakeUserActivityFilter, ""},
      {17, "dockhandVersion", true, nullptr, MakeDockhandVersion, ""},
      {18, "workerId", false, nullptr, MakeWorkerIdFilter, ""},
      {19, "appSpec", false, nullptr, MakeAppSpecFilter, ""},
      {20, "thumbnail", true, nullptr, MakeThumbnailFilter, ""},
      {21, "rebuild", true, [](const WebBuild& b) { return b.in.buildManager != nullptr; }, MakeRebuildFilter, ""},
      {22, "configureAppSpec", true, nullptr, MakeConfigureAppSpecFilter, ""},
      {23, "guid", true, nullptr, MakeGUIDFilter, ""},
      {24, "trailingSlash", false, nullptr, MakeTrailingSlash, ""},
      {25, "sockJS", false, nullptr, nullptr, ""},
      {26, "sockJsApi", true, nullptr, nullptr, ""},
      {27, "oauth_integration_header_filter", false, [](const WebBuild& b) { return c(b).Applications.OAuthIntegrationsEnabled; }, MakeClearOAuthIntegrationHeaders, ""},
      {28, "oauth_integration_redirect_filter", true, [](const WebBuild& b) { return c(b).Applications.OAuthIntegrationsEnabled; }, nullptr, ""},
  };
  return rows;
}

const std::vector<ServiceRow>& ServiceRows() {
  static const std::vector<ServiceRow> rows = {
      {1, "extendsession", false, nullptr, nullptr, ""},
      {2, "token", false, nullptr, nullptr, ""},
      {3, "healthcheck", false, nullptr, nullptr, ""},
      {4, "ping", false, nullptr, nullptr, ""},
      {5, "scim", false, [](const WebBuild& b) { return b.in.provider != nullptr; }, nullptr, ""},
      {6, "metrics", true, nullptr, nullptr, ""},
      {7, "sitemap", true, [](const WebBuild& b) { return c(b).Server.EnableSitemap; }, nullptr, ""},
      {8, "favicon", false, nullptr, nullptr, ""},
      {9, "logo", false, nullptr, nullptr, ""},
      {10, "robots", false, [](const WebBuild& b) { return !c(b).Server.Robots.empty(); }, nullptr, ""},
      {11, "asset", false, nullptr, nullptr, ""},
      {12, "previewAssets", true, nullptr, nullptr, ""},
      {13, "unauthorizedAssets", true, nullptr, nullptr, ""},
      {14, "docs", true, nullptr, nullptr, ""},
      {15, "landing", true, [](const WebBuild& b) { return !c(b).Server.LandingDir.empty(); }, nullptr, ""},
      {16, "oauth_server", true, [](const WebBuild& b) { return c(b).Server.OAuthClientsEnabled; }, nullptr, ""},
      {17, "api", true, nullptr, &MakeApiService, ""},
      {18, "root_redirect", true, nullptr, nullptr, ""},
      {19, "dashboard", true, nullptr, nullptr, ""},
      {20, "preview", true, [](const WebBuild& b) { return c(b).EarlyAccess.ContentPreview; }, nullptr, "Could not initiate preview service: %s"},
      {21, "content", false, nullptr, MakeContentService, "Error: Unable to initialize the content service: %s"},
      {22, "oauth_integration", true, [](const WebBuild& b) { return c(b).Applications.OAuthIntegrationsEnabled; }, nullptr, ""},
      {23, "idp", true, [](const WebBuild& b) { return c(b).Applications.OAuthIntegrationsEnabled; }, nullptr, ""},
  };
  return rows;
}

}  // namespace halyard::server
