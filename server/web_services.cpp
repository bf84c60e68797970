/*
 * Makes the smaller services of the front handler, from token and health check to the file
 * services, each out of settings and parts held in WebBuild. Makers that depend on the store, the
 * worker registry or the authoriser test for them and return an error when one is missing. The
 * token manager is created on first use and kept in WebBuild for later callers. The file services
 * differ mainly in how they match a path, by a marker or by a prefix, and in their caching and
 * template arguments.
 */
#include "server/web_services.h"

#include "project/project.h"
#include "server/web_content.h"
#include "services/common/file_service.h"
#include "services/extendsession/extendsession.h"
#include "services/healthcheck/healthcheck.h"
#include "services/metrics/metrics.h"
#include "services/preview/preview.h"
#include "services/sitemap/sitemap.h"
#include "services/ping/ping.h"
#include "services/token/token.h"
#include "tokenmanager/token_manager.h"
#include "worker/registry.h"

namespace halyard::server {

// Kept in b.tokens so that the token service and the two SockJS filters get the same manager,
// whichever of them is made first. The lifetime is read only on that first call.
std::shared_ptr<tokenmanager::TokenManager> SharedTokenManager(WebBuild& b) {
  if (!b.tokens) b.tokens = tokenmanager::NewTokenManager(b.cfg->Applications.TokenLifetime.Get());
  return b.tokens;
}

Result<services::ServiceFactory> MakeExtendSessionService(WebBuild& b) {
  return services::extendsession::NewServiceFactory(b.cfg->Server.FrameOptionsContent.Value());
}

Result<services::ServiceFactory> MakeTokenService(WebBuild& b) {
  const config::Configuration& c = *b.cfg;
  // The engine form takes no group listing, so it is chosen before the store is asked for and
  // works without one.
  if (project::EngineEdition()) {
    return services::token::NewEngineServiceFactory(SharedTokenManager(b), c.Server.FrameOptionsContent.Value());
  }
  // Past the engine branch, a null listing can only mean that the store is missing.
  auto groups = CredentialsStore(b);
  if (!groups) return Unexpected(errors::New("the token service needs the store"));
  return services::token::NewServiceFactory(std::move(groups), SharedTokenManager(b),
                                            c.Server.FrameOptionsDashboard.Value(),
                                            c.Server.FrameOptionsContent.Value());
}

Result<services::ServiceFactory> MakeHealthCheckService(WebBuild& b) {
  // The registry is dereferenced just below while the service is being made, so it has to exist by
  // then.
  if (!b.in.registry) return Unexpected(errors::New("the health check needs the worker registry"));
  return services::healthcheck::NewServiceFactory(b.in.registry->GetMetrics());
}

Result<services::ServiceFactory> MakePingService(WebBuild&) { return services::ping::NewServiceFactory(); }

Result<services::ServiceFactory> MakeMetricsService(WebBuild& b) {
  return services::metrics::NewServiceFactory(b.lgr, b.cfg->Default_Scheduler.ConnectionTimeout.Get().chrono());
}

Result<services::ServiceFactory> MakeSitemapService(WebBuild& b) {
  if (!b.in.cstore) return Unexpected(errors::New("the sitemap needs the store"));
  return services::sitemap::NewServiceFactory(b.in.cstore);
}

Result<services::ServiceFactory> MakePreviewService(WebBuild& b) {
  auto authorizer = SharedContentAuthorizer(b);
  // The three inputs are tested together, so the error names all of them and not the one that is
  // missing.
  if (!b.in.cstore || !b.in.appSpecs || !authorizer) {
    return Unexpected(errors::New("the preview needs the store, the app specs and the content authoriser"));
  }
  // Moving the authoriser gives up only this local pointer; b.contentAuthorizer still holds it for
  // the other makers.
  return services::preview::NewServiceFactory(b.cfg, b.in.cstore, b.in.appSpecs, std::move(authorizer));
}

Result<services::ServiceFactory> MakeFaviconService(WebBuild& b) {
  return services::common::NewFaviconServiceFactory(b.branding);
}

Result<services::ServiceFactory> MakeLogoService(WebBuild& b) { return services::common::NewLogoServiceFactory(b.branding); }

Result<services::ServiceFactory> MakeRobotsService(WebBuild&) { return services::common::NewRobotsServiceFactory(); }

namespace {

using services::common::PathComponentProcessor;
using services::common::PathPrefixProcessor;

// Files of the installation or of a configured directory, cached with
// revalidation, framed by nobody.
services::ServiceFactory installedFiles(std::string_view dir, std::shared_ptr<const services::common::PathProcessor> p) {
  // The first flag is the caching one, which MakeDashboardService clears for DashboardNoCache. The
  // null argument is the place where the dashboard passes its template handler.
  return services::common::NewFileServiceFactory(project::Path(dir), true, false, nullptr, std::move(p));
}

}  // namespace

// The marker may stand anywhere in the path, not only at its start, so "/a/__assets__/b" is a
// candidate too. That is why this row carries the mayHoldMarker hint and not outsideAPI.
Result<services::ServiceFactory> MakeAssetService(WebBuild&) {
  return installedFiles("assets", std::make_shared<PathComponentProcessor>("/__assets__"));
}

Result<services::ServiceFactory> MakePreviewAssetsService(WebBuild&) {
  return installedFiles("ui/out/preview", std::make_shared<PathComponentProcessor>("/__preview__"));
}

Result<services::ServiceFactory> MakeUnauthorizedAssetsService(WebBuild&) {
  return installedFiles("ui/out/unauthorized", std::make_shared<PathComponentProcessor>("/__unauthorized__"));
}

// Unlike the asset services, this uses the authenticated form of the file service and matches
// "/__docs__" as a prefix. A marker further down the path does not count.
Result<services::ServiceFactory> MakeDocsService(WebBuild& b) {
  return services::common::NewAuthenticatedFileServiceFactory(project::Path(b.cfg->Server.DocsDir), true, false,
                                                              nullptr,
                                                              std::make_shared<PathPrefixProcessor>("/__docs__"));
}

// Differs from the other file services here in its second flag, which is true. The row is used
// only while LandingDir is not empty.
Result<services::ServiceFactory> MakeLandingService(WebBuild& b) {
  return services::common::NewFileServiceFactory(project::Path(b.cfg->Server.LandingDir), true, true, nullptr,
                                                 std::make_shared<PathPrefixProcessor>("/__landing__"));
}

// The target is the dashboard path with a slash added: a DashboardPath of "/dash" sends "/" to
// "/dash/", which the dashboard service then matches by its prefix.
Result<services::ServiceFactory> MakeRootRedirectService(WebBuild& b) {
  return services::common::NewRedirectServiceFactory(std::make_shared<services::common::SinglePathMatcher>("/"),
                                                     b.cfg->Server.DashboardPath + "/");
}

// Caching is on unless Debug.DashboardNoCache is set. The template handler gets the same branding
// as the favicon and logo services, and ui/index.html as its page.
Result<services::ServiceFactory> MakeDashboardService(WebBuild& b) {
  const config::Configuration& c = *b.cfg;
  return services::common::NewFileServiceFactory(
      project::Path("ui"), !c.Debug.DashboardNoCache, false,
      services::common::NewRootTemplateHandler(b.branding, "ui/index.html"),
      std::make_shared<PathPrefixProcessor>(c.Server.DashboardPath));
}

}  // namespace halyard::server
