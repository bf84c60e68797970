// The route table. Edited by hand: one line per route, grouped by group and
// by first path segment.
#include "api/router/route_table.h"

namespace halyard::api::router {
namespace {

using G = RouteGroup;
using K = RouteKind;
using W = WrapperKind;

// Fields are positional. An empty wrappers brace leaves both slots kNone, one entry fills the
// outermost slot, and a third does not compile. The last three fields are all string views, so
// swapping them still compiles. Row order does not affect matching, since Mux tries a literal
// before a parameter, but parameter names matter: under one group and method, a position must keep
// one name, or Mux::Add refuses the later pattern. GET "/content/:guid/jobs" beside GET
// "/content/:id/tags" would fail. HEAD is not derived from GET, so the bundle download has a row
// for each.
constexpr RouteRow kRoutes[] = {
    {G::kVersioned, "GET", "/content", K::kLayered, {}, "", "api/apps/v1", "listEndpoint"},
    {G::kVersioned, "POST", "/content", K::kLayered, {}, "", "api/apps/v1", "createEndpoint"},
    {G::kVersioned, "GET", "/content/:guid", K::kLayered, {}, "", "api/apps/v1", "getEndpoint"},
    {G::kVersioned, "PATCH", "/content/:guid", K::kLayered, {}, "", "api/apps/v1", "updateEndpoint"},
    {G::kVersioned, "DELETE", "/content/:guid", K::kLayered, {}, "", "api/apps/v1", "deleteEndpoint"},
    {G::kVersioned, "POST", "/content/:guid/deploy", K::kLayered, {}, "", "api/apps/v1", "deployEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/permissions", K::kLayered, {}, "", "api/content_permissions/v1", "listEndpoint"},
    {G::kVersioned, "POST", "/content/:guid/permissions", K::kLayered, {}, "", "api/content_permissions/v1", "createEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/permissions/:id", K::kLayered, {}, "", "api/content_permissions/v1", "getEndpoint"},
    {G::kVersioned, "PUT", "/content/:guid/permissions/:id", K::kLayered, {}, "", "api/content_permissions/v1", "updateEndpoint"},
    {G::kVersioned, "DELETE", "/content/:guid/permissions/:id", K::kLayered, {}, "", "api/content_permissions/v1", "deleteEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/jobs", K::kLayered, {}, "", "api/jobs/v1", "listEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/jobs/:key", K::kLayered, {}, "", "api/jobs/v1", "getEndpoint"},
    {G::kVersioned, "DELETE", "/content/:guid/jobs/:key", K::kLayered, {}, "", "api/jobs/v1", "killJobEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/jobs/:key/log", K::kLayered, {}, "", "api/jobs/v1", "logEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/jobs/:key/tail", K::kForgeableRaw, {}, "", "api/jobs/v1", "tailEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/jobs/:key/download", K::kForgeableRaw, {}, "", "api/jobs/v1", "downloadEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/jobs/:key/error", K::kLayered, {}, "", "api/jobs/v1", "errorEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/jobs/:key/metrics", K::kLayered, {}, "", "api/jobs/v1", "metricsEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/jobs/:key/traces", K::kForgeableRaw, {}, "", "api/jobs/v1", "tracesEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/schedule/history", K::kLayered, {}, "", "api/schedule_history/v1", "listEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/lockfile", K::kLayered, {}, "", "api/apps/v1", "getLockfileEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/packages", K::kLayered, {}, "Applications.PackageAuditingEnabled", "api/apps/v1", "getPackagesEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/share", K::kLayered, {}, "EarlyAccess.ShareLink", "api/shares/v1", "getEndpoint"},
    {G::kVersioned, "POST", "/content/:guid/share", K::kLayered, {}, "EarlyAccess.ShareLink", "api/shares/v1", "createEndpoint"},
    {G::kVersioned, "DELETE", "/content/:guid/share", K::kLayered, {}, "EarlyAccess.ShareLink", "api/shares/v1", "deleteEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/bookmark", K::kLayered, {}, "", "api/bookmarks/v1", "getEndpoint"},
    {G::kVersioned, "POST", "/content/:guid/bookmark", K::kLayered, {}, "", "api/bookmarks/v1", "createEndpoint"},
    {G::kVersioned, "DELETE", "/content/:guid/bookmark", K::kLayered, {}, "", "api/bookmarks/v1", "deleteEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/environment", K::kLayered, {}, "", "api/apps/v1", "getEnvironmentEndpoint"},
    {G::kVersioned, "PATCH", "/content/:guid/environment", K::kLayered, {}, "", "api/apps/v1", "updateEnvironmentEndpoint"},
    {G::kVersioned, "PUT", "/content/:guid/environment", K::kLayered, {}, "", "api/apps/v1", "updateEnvironmentEndpoint"},
    {G::kVersioned, "PUT", "/content/:guid/thumbnail", K::kLayered, {}, "", "api/apps/v1", "putThumbnailEndpoint"},
    {G::kVersioned, "DELETE", "/content/:guid/thumbnail", K::kLayered, {}, "", "api/apps/v1", "deleteThumbnailEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/repository", K::kLayered, {}, "", "api/apps/v1", "getRepositoryEndpoint"},
    {G::kVersioned, "PUT", "/content/:guid/repository", K::kLayered, {}, "", "api/apps/v1", "putRepositoryEndpoint"},
    {G::kVersioned, "PATCH", "/content/:guid/repository", K::kLayered, {}, "", "api/apps/v1", "patchRepositoryEndpoint"},
    {G::kVersioned, "DELETE", "/content/:guid/repository", K::kLayered, {}, "", "api/apps/v1", "deleteRepositoryEndpoint"},
    {G::kVersioned, "POST", "/content/:guid/repository/bundle", K::kLayered, {}, "", "api/apps/v1", "bundleRepositoryEndpoint"},
    {G::kVersioned, "POST", "/content/:guid/build", K::kLayered, {}, "", "api/apps/v1", "buildEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/bundles", K::kForgeable, {{W::kLayeredAdapter, ""}}, "", "api/bundles/v1", "listEndpoint"},
    {G::kVersioned, "POST", "/content/:guid/bundles", K::kLayered, {}, "", "api/bundles/v1", "uploadEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/bundles/:id", K::kLayered, {}, "", "api/bundles/v1", "getEndpoint"},
    {G::kVersioned, "DELETE", "/content/:guid/bundles/:id", K::kLayered, {}, "", "api/bundles/v1", "deleteEndpoint"},
    {G::kVersioned, "HEAD", "/content/:guid/bundles/:id/download", K::kForgeable, {{W::kLayeredAdapter, ""}}, "", "api/bundles/v1", "downloadEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/bundles/:id/download", K::kForgeable, {{W::kLayeredAdapter, ""}}, "", "api/bundles/v1", "downloadEndpoint"},
    {G::kVersioned, "POST", "/content/:guid/render", K::kLayered, {}, "", "api/content_render/v1", "renderEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/vanity", K::kLayered, {}, "", "api/vanities/v1", "getEndpoint"},
    {G::kVersioned, "PUT", "/content/:guid/vanity", K::kLayered, {}, "", "api/vanities/v1", "setEndpoint"},
    {G::kVersioned, "DELETE", "/content/:guid/vanity", K::kLayered, {}, "", "api/vanities/v1", "deleteEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/tags", K::kLayered, {}, "", "api/tags/v1", "contentListEndpoint"},
    {G::kVersioned, "POST", "/content/:guid/tags", K::kLayered, {}, "", "api/tags/v1", "addEndpoint"},
    {G::kVersioned, "DELETE", "/content/:guid/tags/:id", K::kLayered, {}, "", "api/tags/v1", "removeEndpoint"},
    {G::kVersioned, "PUT", "/content/:guid/oauth/integrations/associations", K::kLayered, {}, "Applications.OAuthIntegrationsEnabled", "api/oauth/associations/v1", "putEndpoint"},
    {G::kVersioned, "GET", "/content/:guid/oauth/integrations/associations", K::kLayered, {}, "Applications.OAuthIntegrationsEnabled", "api/oauth/associations/v1", "listByAppEndpoint"},
    {G::kVersioned, "GET", "/packages", K::kLayered, {}, "Applications.PackageAuditingEnabled", "api/packages/v1", "listEndpoint"},
    {G::kVersioned, "GET", "/system/checks", K::kLayered, {}, "", "api/system/checks", "listEndpoint"},
    {G::kVersioned, "POST", "/system/checks", K::kLayered, {}, "", "api/system/checks", "createEndpoint"},
    {G::kVersioned, "GET", "/system/checks/:id", K::kLayered, {}, "", "api/system/checks", "getEndpoint"},
    {G::kVersioned, "GET", "/system/checks/:id/results", K::kLayered, {}, "", "api/system/checks", "getEndpoint"},
    {G::kVersioned, "DELETE", "/system/checks/:id", K::kLayered, {}, "", "api/system/checks", "deleteEndpoint"},
    {G::kVersioned, "GET", "/system/hosts", K::kLayered, {}, "", "api/system/hosts", "listEndpoint"},
    {G::kVersioned, "GET", "/system/diagnostics", K::kForgeableRaw, {}, "Server.DiagnosticsDownloadEnabled", "api/system/diagnostics/v1", "downloadEndpoint"},
    {G::kVersioned, "GET", "/system/offhost/service-accounts", K::kLayered, {}, "", "api/system/offhost/v1", "listServiceAccountsEndpoint"},
    {G::kVersioned, "GET", "/system/caches/runtime", K::kLayered, {}, "", "api/system/caches/runtime/v1", "listCachesEndpoint"},
    {G::kVersioned, "DELETE", "/system/caches/runtime", K::kLayered, {}, "", "api/system/caches/runtime/v1", "deleteCachesEndpoint"},
    {G::kVersioned, "POST", "/system/service-tokens", K::kLayered, {}, "", "api/system/servicetoken/v1", "createEndpoint"},
    {G::kVersioned, "GET", "/system/service-tokens", K::kLayered, {}, "", "api/system/servicetoken/v1", "listEndpoint"},
    {G::kVersioned, "DELETE", "/system/service-tokens/:guid", K::kLayered, {}, "", "api/system/servicetoken/v1", "deleteEndpoint"},
    {G::kVersioned, "GET", "/system/service-tokens/scopes", K::kLayered, {}, "", "api/system/servicetoken/v1", "scopesEndpoint"},
    {G::kVersioned, "GET", "/system/documentation", K::kLayered, {}, "", "api/system", "getDocumentationEndpoint"},
    {G::kVersioned, "POST", "/system/documentation", K::kLayered, {}, "", "api/system", "setDocumentationEndpoint"},
    {G::kVersioned, "DELETE", "/system/documentation", K::kLayered, {}, "", "api/system", "deleteDocumentationEndpoint"},
    {G::kVersioned, "GET", "/tasks/:key", K::kLayered, {}, "", "api/tasks/v1", "getEndpoint"},
    {G::kVersioned, "GET", "/vanities", K::kLayered, {}, "", "api/vanities/v1", "listEndpoint"},
    {G::kVersioned, "GET", "/users/:key/keys", K::kLayered, {}, "", "api/keys/v1", "listEndpoint"},
    {G::kVersioned, "POST", "/users/:key/keys", K::kLayered, {{W::kWebSudo, ""}}, "", "api/keys/v1", "createEndpoint"},
    {G::kVersioned, "GET", "/users/:key/keys/:id", K::kLayered, {}, "", "api/keys/v1", "getEndpoint"},
    {G::kVersioned, "DELETE", "/users/:key/keys/:id", K::kLayered, {{W::kWebSudo, ""}}, "", "api/keys/v1", "deleteEndpoint"},
    {G::kVersioned, "GET", "/users", K::kPlain, {}, "", "api/users/v1", "listUsersEndpoint"},
    {G::kVersioned, "POST", "/users", K::kPlain, {{W::kWebSudo, ""}}, "", "api/users/v1", "createEndpoint"},
    {G::kVersioned, "PUT", "/users", K::kPlain, {}, "", "api/users/v1", "createEndpoint"},
    {G::kVersioned, "PUT", "/users/:key", K::kPlain, {{W::kWebSudo, ""}}, "", "api/users/v1", "updateEndpoint"},
    {G::kVersioned, "GET", "/users/:key", K::kPlain, {}, "", "api/users/v1", "getEndpoint"},
    {G::kVersioned, "POST", "/users/:key/lock", K::kPlain, {{W::kWebSudo, ""}}, "", "api/users/v1", "lockEndpoint"},
    {G::kVersioned, "PUT", "/users/:key/preferences", K::kPlain, {}, "", "api/users/v1", "updatePreferencesEndpoint"},
    {G::kVersioned, "GET", "/queue", K::kLayered, {}, "", "api/queue/v1", "getEndpoint"},
    {G::kVersioned, "GET", "/timezones", K::kLayered, {}, "", "api/timezones", "getEndpoint"},
    {G::kVersioned, "GET", "/tags", K::kLayered, {}, "", "api/tags/v1", "listEndpoint"},
    {G::kVersioned, "POST", "/tags", K::kLayered, {}, "", "api/tags/v1", "createEndpoint"},
    {G::kVersioned, "GET", "/tags/:id", K::kLayered, {}, "", "api/tags/v1", "getEndpoint"},
    {G::kVersioned, "DELETE", "/tags/:id", K::kLayered, {}, "", "api/tags/v1", "deleteEndpoint"},
    {G::kVersioned, "PATCH", "/tags/:id", K::kLayered, {}, "", "api/tags/v1", "updateEndpoint"},
    {G::kVersioned, "GET", "/tags/:id/content", K::kLayered, {}, "", "api/tags/v1", "contentEndpoint"},
    {G::kVersioned, "GET", "/user", K::kLayered, {}, "", "api/users/v1", "currentUserEndpoint"},
    {G::kVersioned, "GET", "/search/users", K::kPlain, {}, "", "api/users/v1", "searchEndpoint"},
    {G::kVersioned, "GET", "/search/groups", K::kLayered, {}, "", "api/groups/v1", "SearchRemoteEndpoint"},
    {G::kVersioned, "GET", "/search/content", K::kLayered, {}, "", "api/apps/v1", "searchEndpoint"},
    {G::kVersioned, "GET", "/search/auditlogs", K::kLayered, {}, "", "api/auditlogs/v1", "searchEndpoint"},
    {G::kVersioned, "GET", "/search/variants", K::kLayered, {}, "", "api/apps/v1", "variantsSearchEndpoint"},
    {G::kVersioned, "GET", "/groups", K::kPlain, {}, "", "api/groups/v1", "SearchEndpoint"},
    {G::kVersioned, "PUT", "/groups", K::kLayered, {}, "", "api/groups/v1", "createPullGroupEndpoint"},
    {G::kVersioned, "GET", "/groups/:key", K::kPlain, {}, "", "api/groups/v1", "GetEndpoint"},
    {G::kVersioned, "POST", "/groups/:key", K::kPlain, {}, "", "api/groups/v1", "updateEndpoint"},
    {G::kVersioned, "PATCH", "/groups/:key", K::kLayered, {}, "", "api/groups/v1", "patchEndpoint"},
    {G::kVersioned, "DELETE", "/groups/:key", K::kLayered, {}, "", "api/groups/v1", "RemoveEndpoint"},
    {G::kVersioned, "GET", "/groups/:key/members", K::kPlain, {}, "", "api/groups/v1", "MemberListEndpoint"},
    {G::kVersioned, "POST", "/groups/:key/members", K::kPlain, {}, "", "api/groups/v1", "MemberAddEndpoint"},
    {G::kVersioned, "DELETE", "/groups/:key/members/:user_key", K::kPlain, {}, "", "api/groups/v1", "MemberRemoveEndpoint"},
    {G::kVersioned, "POST", "/groups", K::kPlain, {}, "", "api/groups/v1", "createPushEndpoint"},
    {G::kVersioned, "GET", "/permissions", K::kPlain, {}, "EarlyAccess.RBAC", "api/rbacpermissions/v1", "listEndpoint"},
    {G::kVersioned, "GET", "/server_settings/r", K::kLayered, {}, "", "api/serversettings", "rInfoEndpoint"},
    {G::kVersioned, "GET", "/server_settings/python", K::kLayered, {}, "", "api/serversettings", "pyInfoEndpoint"},
    {G::kVersioned, "GET", "/server_settings/scrivel", K::kLayered, {}, "", "api/serversettings", "scrivelInfoEndpoint"},
    {G::kVersioned, "GET", "/server_settings/tensorflow", K::kLayered, {}, "", "api/serversettings", "tensorflowInfoEndpoint"},
    {G::kVersioned, "GET", "/server_settings/public", K::kLayered, {}, "", "api/serversettings", "PublicSettingsEndpoint"},
    {G::kVersioned, "GET", "/audit_logs", K::kPlain, {}, "", "api/auditlogs", "newAuditLogsEndpoint"},
    {G::kVersioned, "GET", "/audit/actions", K::kLayered, {}, "", "api/auditlogs/v1", "getAuditActionsEndpoint"},
    {G::kVersioned, "GET", "/instrumentation/brisca/usage", K::kPlain, {}, "", "api/instrumentation", "briscaAppUsageEndpoint"},
    {G::kVersioned, "GET", "/instrumentation/content/visits", K::kPlain, {}, "", "api/instrumentation", "resourceHitsEndpoint"},
    {G::kVersioned, "GET", "/instrumentation/content/hits", K::kPlain, {}, "", "api/instrumentation", "contentHitsEndpoint"},
    {G::kVersioned, "GET", "/usagereport", K::kLayered, {}, "", "api/feature_usage", "listEndpoint"},
    {G::kVersioned, "POST", "/usagereport/:key", K::kLayered, {}, "", "api/feature_usage", "markEndpoint"},
    {G::kVersioned, "GET", "/examples", K::kLayered, {{W::kDeprecated, ""}}, "", "api/examples", "listExamplesEndpoint"},
    {G::kVersioned, "GET", "/examples/:key/zip", K::kForgeableRaw, {{W::kDeprecated, ""}}, "", "api/examples", "getZipEndpoint"},
    {G::kVersioned, "GET", "/examples/:key/thumbnail", K::kForgeableLayered, {{W::kDeprecated, ""}}, "", "api/examples", "getThumbnailEndpoint"},
    {G::kVersioned, "POST", "/bootstrap", K::kLayered, {}, "Bootstrap.Enabled", "api/bootstrap", "bootstrapEndpoint"},
    {G::kVersioned, "POST", "/environments", K::kLayered, {{W::kWebSudo, ""}}, "", "api/environments/v1", "createEnvironmentEndpoint"},
    {G::kVersioned, "GET", "/environments", K::kLayered, {}, "", "api/environments/v1", "listEnvironmentsEndpoint"},
    {G::kVersioned, "GET", "/environments/:guid", K::kLayered, {}, "", "api/environments/v1", "getEnvironmentEndpoint"},
    {G::kVersioned, "PUT", "/environments/:guid", K::kLayered, {{W::kWebSudo, ""}}, "", "api/environments/v1", "updateEnvironmentEndpoint"},
    {G::kVersioned, "DELETE", "/environments/:guid", K::kLayered, {{W::kWebSudo, ""}}, "", "api/environments/v1", "deleteEnvironmentEndpoint"},
    {G::kVersioned, "GET", "/environments/:guid/permissions", K::kLayered, {}, "EarlyAccess.ExecutionEnvironmentsAccessControl", "api/environment_permissions/v1", "listEnvironmentPermissionsEndpoint"},
    {G::kVersioned, "POST", "/environments/:guid/permissions", K::kLayered, {}, "EarlyAccess.ExecutionEnvironmentsAccessControl", "api/environment_permissions/v1", "createEnvironmentPermissionsEndpoint"},
    {G::kVersioned, "DELETE", "/environments/:guid/permissions/:env_permission_guid", K::kLayered, {}, "EarlyAccess.ExecutionEnvironmentsAccessControl", "api/environment_permissions/v1", "deleteEnvironmentPermissionsEndpoint"},
    {G::kVersioned, "GET", "/environments/:guid/permissions/:env_permission_guid", K::kLayered, {}, "EarlyAccess.ExecutionEnvironmentsAccessControl", "api/environment_permissions/v1", "getEnvironmentPermissionEndpoint"},
    {G::kVersioned, "GET", "/oauth/templates", K::kLayered, {}, "Applications.OAuthIntegrationsEnabled", "api/oauth/templates/v1", "listEndpoint"},
    {G::kVersioned, "GET", "/oauth/templates/:key", K::kLayered, {}, "Applications.OAuthIntegrationsEnabled", "api/oauth/templates/v1", "getEndpoint"},
    {G::kVersioned, "GET", "/oauth/integrations/:guid/associations", K::kLayered, {}, "Applications.OAuthIntegrationsEnabled", "api/oauth/associations/v1", "listByIntegrationEndpoint"},
    {G::kVersioned, "GET", "/oauth/sessions/:guid", K::kLayered, {}, "Applications.OAuthIntegrationsEnabled", "api/oauth/sessions/v1", "getEndpoint"},
    {G::kVersioned, "GET", "/oauth/sessions", K::kLayered, {}, "Applications.OAuthIntegrationsEnabled", "api/oauth/sessions/v1", "listEndpoint"},
    {G::kVersioned, "DELETE", "/oauth/sessions/:guid", K::kLayered, {}, "Applications.OAuthIntegrationsEnabled", "api/oauth/sessions/v1", "deleteEndpoint"},
    {G::kVersioned, "POST", "/oauth/integrations", K::kLayered, {{W::kWebSudo, ""}}, "Applications.OAuthIntegrationsEnabled", "api/oauth/integrations/v1", "createEndpoint"},
    {G::kVersioned, "DELETE", "/oauth/integrations/:guid", K::kLayered, {{W::kWebSudo, ""}}, "Applications.OAuthIntegrationsEnabled", "api/oauth/integrations/v1", "deleteIntegrationEndpoint"},
    {G::kVersioned, "GET", "/oauth/integrations", K::kLayered, {}, "Applications.OAuthIntegrationsEnabled", "api/oauth/integrations/v1", "listEndpoint"},
    {G::kVersioned, "GET", "/oauth/integrations/:guid", K::kLayered, {}, "Applications.OAuthIntegrationsEnabled", "api/oauth/integrations/v1", "getEndpoint"},
    {G::kVersioned, "PATCH", "/oauth/integrations/:guid", K::kLayered, {{W::kWebSudo, ""}}, "Applications.OAuthIntegrationsEnabled", "api/oauth/integrations/v1", "updateEndpoint"},
    {G::kVersioned, "POST", "/oauth/integrations/:guid/verify", K::kLayered, {{W::kWebSudo, ""}}, "Applications.OAuthIntegrationsEnabled", "api/oauth/credentials/v1", "verifyServiceAccountIntegrationEndpoint"},
    {G::kVersioned, "POST", "/oauth/integrations/credentials", K::kLayered, {}, "Applications.OAuthIntegrationsEnabled", "api/oauth/credentials/v1", "credentialsEndpoint"},
    {G::kVersioned, "GET", "/nameservice/users", K::kLayered, {{W::kScope, "nameservice:read"}}, "", "api/nameservice/users/v1", "getEndpoint"},
    {G::kVersioned, "GET", "/nameservice/users/:id", K::kLayered, {{W::kScope, "nameservice:read"}}, "", "api/nameservice/users/v1", "getByUIDEndpoint"},
    {G::kVersioned, "GET", "/nameservice/groups", K::kLayered, {{W::kScope, "nameservice:read"}}, "", "api/nameservice/groups/v1", "getEndpoint"},
    {G::kVersioned, "GET", "/nameservice/groups/:id", K::kLayered, {{W::kScope, "nameservice:read"}}, "", "api/nameservice/groups/v1", "getByGIDEndpoint"},
    {G::kVersioned, "GET", "/nameservice/supplementary-groups/:key", K::kLayered, {{W::kScope, "nameservice:read"}}, "", "api/nameservice/supplementary-groups/v1", "getEndpoint"},
    {G::kExperimental, "GET", "/schedules", K::kPlain, {}, "", "api/schedules", "ListEndpoint"},
    {G::kExperimental, "GET", "/jobs/summary", K::kLayered, {}, "", "api/jobs/v1", "summaryEndpoint"},
    {G::kExperimental, "GET", "/groups/:guid/content", K::kPlain, {}, "", "api/groups/v1experimental", "getOwnershipEndpoint"},
    {G::kExperimental, "POST", "/bootstrap", K::kLayered, {{W::kDeprecated, "/__api__/v1/bootstrap"}}, "Bootstrap.Enabled", "api/bootstrap", "bootstrapEndpoint"},
    {G::kLegacy, "GET", "/content/failed", K::kLayered, {}, "", "api/apps/v1", "listEndpoint"},
    {G::kLegacy, "GET", "/content/:guid/permissions-request", K::kLayered, {}, "", "api/content_permissions/v0", "getPermissionRequestEndpoint"},
    {G::kLegacy, "POST", "/content/:guid/permissions-request", K::kLayered, {}, "", "api/content_permissions/v0", "createPermissionRequestEndpoint"},
    {G::kLegacy, "GET", "/content/:guid/controls", K::kPlain, {{W::kLayeredAdapter, ""}}, "", "api/parameters", "getControlsEndpoint"},
    {G::kLegacy, "GET", "/content/:guid/parameters/:id", K::kPlain, {{W::kLayeredAdapter, ""}}, "", "api/parameters", "getEndpoint"},
    {G::kLegacy, "POST", "/content/:guid/parameters", K::kPlain, {{W::kLayeredAdapter, ""}}, "", "api/parameters", "createEndpoint"},
    {G::kLegacy, "GET", "/applications", K::kPlain, {}, "", "api/apps/v0", "listEndpoint"},
    {G::kLegacy, "POST", "/applications", K::kPlain, {}, "", "api/apps/v0", "createAppEndpoint"},
    {G::kLegacy, "GET", "/applications/:id", K::kPlain, {}, "", "api/apps/v0", "GetAppEndpoint"},
    {G::kLegacy, "GET", "/applications/:id/config", K::kPlain, {}, "", "api/apps/v0", "ConfigureEndpoint"},
    {G::kLegacy, "POST", "/applications/:id", K::kPlain, {}, "", "api/apps/v0", "updateAppEndpoint"},
    {G::kLegacy, "GET", "/applications/:id/variants", K::kPlain, {}, "", "api/apps/v0", "ListVariantsEndpoint"},
    {G::kLegacy, "GET", "/applications/:id/image", K::kForgeableAuthCached, {{W::kDeprecated, "/content/{guid}/__thumbnail__"}}, "", "api/apps/v0", "getImageEndpoint"},
    {G::kLegacy, "POST", "/applications/:id/image", K::kPlain, {{W::kDeprecated, "/__api__/v1/content/{guid}/thumbnail"}}, "", "api/apps/v0", "createOrUpdateImageEndpoint"},
    {G::kLegacy, "DELETE", "/applications/:id/image", K::kPlain, {{W::kDeprecated, "/__api__/v1/content/{guid}/thumbnail"}}, "", "api/apps/v0", "deleteImageEndpoint"},
    {G::kLegacy, "POST", "/applications/:id/users", K::kPlain, {}, "", "api/apps/v0", "AddUserPrincipalEndpoint"},
    {G::kLegacy, "POST", "/applications/:id/groups", K::kPlain, {}, "", "api/apps/v0", "AddGroupPrincipalEndpoint"},
    {G::kLegacy, "DELETE", "/applications/:id/users/:key", K::kPlain, {}, "", "api/apps/v0", "RemoveUserPrincipalEndpoint"},
    {G::kLegacy, "DELETE", "/applications/:id/groups/:key", K::kPlain, {}, "", "api/apps/v0", "RemoveGroupPrincipalEndpoint"},
    {G::kLegacy, "POST", "/applications/:id/upload", K::kPlain, {}, "", "api/apps/v0", "UploadEndpoint"},
    {G::kLegacy, "POST", "/applications/:id/repo", K::kLayered, {}, "Git.Available", "api/apps/v0", "setGitRepoEndpoint"},
    {G::kLegacy, "PUT", "/applications/:id/repo", K::kLayered, {}, "Git.Available", "api/apps/v0", "updateGitRepoEndpoint"},
    {G::kLegacy, "POST", "/applications/:id/deploy", K::kPlain, {}, "", "api/apps/v0", "deployEndpoint"},
    {G::kLegacy, "GET", "/repo/branches", K::kLayered, {}, "Git.Available", "api/repo", "listGitRepoBranchesEndpoint"},
    {G::kLegacy, "GET", "/repo/manifest-dirs", K::kLayered, {}, "Git.Available", "api/repo", "listGitRepoBranchManifestDirsEndpoint"},
    {G::kLegacy, "GET", "/repo/account", K::kLayered, {}, "Git.Available", "api/repo", "getGitRepoAccountEndpoint"},
    {G::kLegacy, "GET", "/bundles/:id", K::kPlain, {}, "", "api/bundles/v0", "GetBundleEndpoint"},
    {G::kLegacy, "DELETE", "/bundles/:id", K::kPlain, {}, "", "api/bundles/v0", "DeleteBundlesEndpoint"},
    {G::kLegacy, "POST", "/variants", K::kPlain, {}, "", "api/variants", "createEndpoint"},
    {G::kLegacy, "GET", "/variants/:id", K::kPlain, {}, "", "api/variants", "getEndpoint"},
    {G::kLegacy, "POST", "/variants/:id", K::kPlain, {}, "", "api/variants", "updateEndpoint"},
    {G::kLegacy, "POST", "/variants/:id/duplicate", K::kPlain, {}, "", "api/variants", "duplicateEndpoint"},
    {G::kLegacy, "POST", "/variants/:id/promote", K::kPlain, {}, "", "api/variants", "promoteEndpoint"},
    {G::kLegacy, "DELETE", "/variants/:id", K::kPlain, {}, "", "api/variants", "removeEndpoint"},
    {G::kLegacy, "GET", "/variants/:id/subscribers", K::kPlain, {}, "", "api/variants", "listSubscribersEndpoint"},
    {G::kLegacy, "POST", "/variants/:id/subscribers", K::kPlain, {}, "", "api/variants", "subscribeEndpoint"},
    {G::kLegacy, "DELETE", "/variants/:id/subscribers/:key", K::kPlain, {}, "", "api/variants", "removeSubscriberEndpoint"},
    {G::kLegacy, "POST", "/variants/:id/unsubscribe", K::kPlain, {}, "", "api/variants", "unsubscribeEndpoint"},
    {G::kLegacy, "GET", "/variants/:id/overrides", K::kPlain, {}, "", "api/variants", "getVariantOverridesEndpoint"},
    {G::kLegacy, "GET", "/variants/:id/schedules", K::kPlain, {}, "", "api/variants", "listSchedulesEndpoint"},
    {G::kLegacy, "POST", "/variants/:id/sender", K::kPlain, {}, "", "api/variants", "senderEndpoint"},
    {G::kLegacy, "POST", "/variants/:id/render", K::kPlain, {}, "", "api/variants", "renderEndpoint"},
    {G::kLegacy, "GET", "/variants/:id/renderings", K::kPlain, {}, "", "api/variants", "listRenderingsEndpoint"},
    {G::kLegacy, "GET", "/me", K::kPlain, {}, "", "api/users/v0", "currentUserV0Endpoint"},
    {G::kLegacy, "GET", "/me/ide", K::kPlain, {}, "", "api/users/v0", "currentUserV0Endpoint"},
    {G::kLegacy, "GET", "/me/restricted_access_mode", K::kLayered, {}, "", "api/users/v0", "inRestrictedAccessModeEndpoint"},
    {G::kLegacy, "POST", "/me/password", K::kPlain, {{W::kRestrictedPasswordOnly, ""}}, "", "api/users/v0", "changePasswordEndpoint"},
    {G::kLegacy, "GET", "/users/:key/permissions", K::kPlain, {}, "", "api/users/v0", "permissionsEndpoint"},
    {G::kLegacy, "POST", "/users/:key/password", K::kPlain, {}, "", "api/users/v0", "resetPasswordEndpoint"},
    {G::kLegacy, "POST", "/users/:key/confirm/resend", K::kPlain, {}, "", "api/users/v0", "resendEndpoint"},
    {G::kLegacy, "POST", "/tokens", K::kPlain, {{W::kWebSudo, ""}}, "", "api/tokens", "CreateEndpoint"},
    {G::kLegacy, "POST", "/tokens/:key/activate", K::kPlain, {{W::kWebSudo, ""}, {W::kRestrictedKeyAndToken, ""}}, "", "api/tokens", "ActivateEndpoint"},
    {G::kLegacy, "GET", "/keys", K::kPlain, {{W::kDeprecated, "/__api__/v1/users/{guid}/keys"}}, "", "api/keys/v0", "ListEndpoint"},
    {G::kLegacy, "POST", "/keys", K::kPlain, {{W::kWebSudo, ""}, {W::kDeprecated, "/__api__/v1/users/{guid}/keys"}}, "", "api/keys/v0", "CreateEndpoint"},
    {G::kLegacy, "DELETE", "/keys/:id", K::kPlain, {{W::kWebSudo, ""}, {W::kDeprecated, "/__api__/v1/users/{guid}/keys/{id}"}}, "", "api/keys/v0", "RemoveEndpoint"},
    {G::kLegacy, "GET", "/queue", K::kPlain, {}, "", "api/queue", "ListEndpoint"},
    {G::kLegacy, "DELETE", "/queue/:id", K::kPlain, {}, "", "api/queue", "RemoveEndpoint"},
    {G::kLegacy, "POST", "/schedules", K::kPlain, {}, "", "api/schedules", "CreateEndpoint"},
    {G::kLegacy, "POST", "/schedules/:id", K::kPlain, {}, "", "api/schedules", "UpdateEndpoint"},
    {G::kLegacy, "DELETE", "/schedules/:id", K::kPlain, {}, "", "api/schedules", "DeleteEndpoint"},
    {G::kLegacy, "GET", "/schedules/:id", K::kPlain, {}, "", "api/schedules", "GetEndpoint"},
    {G::kLegacy, "POST", "/privileges/request", K::kPlain, {}, "", "api/privileges", "requestEndpoint"},
    {G::kLegacy, "GET", "/server_settings", K::kPlain, {}, "", "api/serversettings", "ServerSettingsEndpoint"},
    {G::kLegacy, "GET", "/server_settings/mail", K::kPlain, {}, "", "api/serversettings", "GetMailSettingsEndpoint"},
    {G::kLegacy, "GET", "/server_settings/mail/test", K::kPlain, {}, "", "api/serversettings", "testMailEndpoint"},
    {G::kLegacy, "GET", "/server_settings/applications", K::kPlain, {}, "", "api/serversettings", "ApplicationSettingsEndpoint"},
    {G::kLegacy, "GET", "/server_settings/scheduler", K::kPlain, {}, "", "api/serversettings", "SchedulerSettingsEndpoint"},
    {G::kLegacy, "GET", "/server_settings/scheduler/:mode", K::kPlain, {}, "", "api/serversettings", "SchedulerSettingsEndpoint"},
    {G::kLegacy, "GET", "/metrics/procs", K::kPlain, {}, "", "api/metrics", "procsEndpoint"},
    {G::kLegacy, "GET", "/metrics/deploys", K::kPlain, {}, "", "api/metrics", "deployMetricsEndpoint"},
};

}  // namespace

// The array converts to a span whose length comes from its type, so a row added above is seen by
// callers with no count to change in code. The rows are constants with static storage and their
// strings are literals: a caller may keep the span, a reference to a row or a view from it for the
// whole run. Nothing is built or copied per call, and the rows cannot be changed through the span.
std::span<const RouteRow> RouteTable() { return kRoutes; }

// A route's full pattern is this prefix followed by the row's path: "/__api__/v1" and
// "/content/:guid" give "/__api__/v1/content/:guid". The prefix has no trailing slash because each
// row's path starts with one. With a slash on both sides, Mux would split out an empty segment
// between them, and "/__api__/v1/content/7" would no longer match. The prefixes nest, so a path
// under the experimental one also starts with the other two; code that finds a group from a path
// has to try the longest prefix first.
std::string_view GroupPrefix(RouteGroup g) {
  // The switch names each enumerator and has no default, so a compiler that warns about unhandled
  // enum values points here when a group is added.
  switch (g) {
    // "/me" becomes "/__api__/me". The legacy rows' first segments share a tree level with the
    // literal "v1" that leads to the other two groups. A legacy path starting with "/v1/" would
    // therefore land among the versioned routes and could collide with one of them, in which case
    // Mux::Add reports the pattern as registered twice.
    case RouteGroup::kLegacy:
      return "/__api__";
    // The same method and relative path may stand in two groups, as the prefix keeps them apart.
    // GET "/queue" is both a versioned and a legacy row: one becomes "/__api__/v1/queue", the
    // other "/__api__/queue", with different kinds and endpoints.
    case RouteGroup::kVersioned:
      return "/__api__/v1";
    // This prefix lies inside the versioned one, so "experimental" is a literal beside versioned
    // first segments such as "content" and "users", and no versioned path should start with it.
    // Below that literal the parameter names are independent: GET "/groups/:guid/content" here
    // does not conflict with the versioned GET "/groups/:key", because the two parameters hang
    // from different nodes.
    case RouteGroup::kExperimental:
      return "/__api__/v1/experimental";
  }
  // Reached only when g holds a value that is no enumerator, which a cast from an integer can
  // produce. Without this return, control would run off the end of a function that returns a
  // value, which is undefined behaviour. An empty result is no usable prefix: joined to a row's
  // path it leaves that path at the root, "/users" instead of "/__api__/v1/users".
  return "";
}

// Gives a fixed lower-case word for the group, kept apart from GroupPrefix so that the wording and
// the URL can change independently: editing a name here moves no route. The view points at a
// literal, so it never dangles and costs no allocation.
std::string_view GroupName(RouteGroup g) {
  switch (g) {
    case RouteGroup::kLegacy:
      return "legacy";
    // The word stands for the rows directly under "/__api__/v1". Experimental rows share that
    // start of the path but have a name of their own, so the name follows the row's group field
    // and cannot be told from the first two segments alone.
    case RouteGroup::kVersioned:
      return "versioned";
    case RouteGroup::kExperimental:
      return "experimental";
  }
  // As in GroupPrefix, only a value outside the enum gets here. Such a value yields an empty name,
  // not an error, so a caller that prints it shows a blank.
  return "";
}

// Maps each kind to its own phrase, with no two alike, so a phrase identifies one kind. It
// describes the kind field alone: wrappers do not show in it, nor does the group. The phrases that
// begin with "forgeable" are exactly those of the kinds for which TestsXSRF returns false, and a
// new kind should keep the two in step. Some phrases contain a space or a hyphen, so code that
// splits its output on blanks has to allow for that.
std::string_view KindName(RouteKind k) {
  switch (k) {
    // A plain row may still have a layered endpoint behind it. The legacy GET
    // "/content/:guid/controls" is kPlain with kLayeredAdapter in its first wrapper slot, and it
    // reads "plain" here; only the wrapper tells that the endpoint's own contract is the layered
    // one.
    case RouteKind::kPlain:
      return "plain";
    // The answer is the kind as written in the table. A legacy row such as GET "/repo/branches" is
    // kLayered and reads "layered" here, although legacy layered routes are turned into plain ones
    // when they are set up.
    case RouteKind::kLayered:
      return "layered";
    // The rows of this kind are the versioned bundle list and the HEAD and GET of a bundle's
    // download. Each carries kLayeredAdapter, because the kind expects an Invoker while those
    // endpoints are layered. Taking the wrapper off such a row would leave kind and endpoint with
    // different contracts.
    case RouteKind::kForgeable:
      return "forgeable";
    // Differs from "forgeable" in the endpoint's contract, not in the XSRF rule: a layered
    // endpoint is used directly, so no kLayeredAdapter is needed. The example thumbnail is the row
    // that has this kind, and its one wrapper is kDeprecated.
    case RouteKind::kForgeableLayered:
      return "forgeable layered";
    // Used for a job's tail, download and traces, for the diagnostics download and for an
    // example's zip. Raw endpoints write through the RouterContext's response writer themselves,
    // and what they have sent stays sent even if an error follows. The no-cache headers therefore
    // have to go out ahead of the endpoint's own output.
    case RouteKind::kForgeableRaw:
      return "forgeable raw";
    // The legacy GET "/applications/:id/image" is the row that uses this kind. It is set apart
    // from "forgeable" by its caching headers alone: both run an Invoker and neither tests the
    // XSRF flag. Changing that row to kForgeable would keep its endpoint working but drop the
    // private caching.
    case RouteKind::kForgeableAuthCached:
      return "forgeable auth-cached";
  }
  // The fallback for a value that is no enumerator. A kind added to the enum but not to the switch
  // also ends here and reads as an empty phrase.
  return "";
}

// Names the tested kinds, so any other value, including a kind added later, counts as untested
// until it is listed here; there is no switch to make a compiler point that out. The table relies
// on the split: its forgeable rows are all GET or HEAD, while each POST, PUT, PATCH and DELETE row
// is kPlain or kLayered. A new row that changes state needs one of those two kinds. The kind alone
// decides, whatever the wrappers: two rows with kLayeredAdapter differ, the legacy GET
// "/content/:guid/controls" (kPlain) giving true and the versioned GET "/content/:guid/bundles"
// (kForgeable) giving false.
bool TestsXSRF(RouteKind k) { return k == RouteKind::kPlain || k == RouteKind::kLayered; }

}  // namespace halyard::api::router
