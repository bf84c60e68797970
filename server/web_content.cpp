/*
 * Builds the filters and the service that handle requests for hosted content, out of the settings,
 * store and shared parts held in WebBuild. A maker that needs an input tests it first and returns
 * an error naming it, so a missing part shows while the server is built and not on a later
 * request. The content authoriser is made on first need and kept in WebBuild, where the thumbnail
 * and rebuild filters, the content service and makers in other files pick up the same one. An
 * engine runner may have no store, so some makers have an engine form that does without it.
 */
#include "server/web_content.h"

#include "auth/session/cookie_service.h"
#include "builders/builders.h"
#include "caches/identity.h"
#include "config/addresses.h"
#include "auth/session/cookie_store.h"
#include "filters/content_filters.h"
#include "filters/tableau_integration_filter.h"
#include "logger/debug/regions.h"
#include "project/project.h"
#include "server/web_auth.h"
#include "services/common/authorizers.h"
#include "services/content/api/handler.h"
#include "services/content/interactive/handler.h"
#include "services/content/proxied/handler.h"
#include "services/content/service.h"
#include "services/content/tensorflow/handler.h"
#include "store/db.h"
#include "store/generations.h"
#include "store/groups.h"
#include "util/blocking.h"
#include "util/svg.h"

namespace halyard::server {
namespace {

// Both inputs must be present, even for the Tableau filter, which is handed only the store.
Status needContentInputs(const WebBuild& b) {
  if (!b.in.cstore || !b.in.appSpecs) return Unexpected(errors::New("the content filters need the store"));
  return {};
}

}  // namespace

// A null checker leaves the field empty: the caller gets null, which the makers here turn into an
// error, and the next call tries again. The engine runner asks for no checker.
std::shared_ptr<services::common::AppSpecAuthorizer> SharedContentAuthorizer(WebBuild& b) {
  if (!b.contentAuthorizer) {
    if (project::EngineEdition()) {
      b.contentAuthorizer = services::common::NewEngineAppSpecAuthorizer();
    } else if (auto checker = SharedPermissionChecker(b)) {
      b.contentAuthorizer = services::common::NewAppSpecAuthorizer(checker, b.lgr);
    }
  }
  return b.contentAuthorizer;
}

Result<services::Filter> MakeTableauIntegrationFilter(WebBuild& b) {
  HY_TRY(needContentInputs(b));
  return filters::NewTableauIntegrationFilter(zqlog::NewDebugLogger(logger::debug::TableauIntegration), b.in.cstore,
                                              b.cfg);
}

Result<services::Filter> MakeWorkerIdFilter(WebBuild& b) {
  return filters::NewWorkerIdFilter(b.cfg->Applications.BriscaStaleWorkerRedirects, b.cfg->Applications.BriscaIsolation);
}

Result<services::Filter> MakeAppSpecFilter(WebBuild& b) {
  // The engine runner serves one item given at its start; without one the
  // chain simply carries no content.
  if (project::EngineEdition()) return filters::NewInjectAppSpecFilter(b.in.engineAppSpec);
  // Checked only past the engine branch, since an engine runner may have no store and this would
  // refuse it.
  HY_TRY(needContentInputs(b));
  return filters::NewAppSpecFilter(b.in.cstore, b.cfg, b.in.appSpecs);
}

Result<services::Filter> MakeThumbnailFilter(WebBuild& b) {
  auto authorizer = SharedContentAuthorizer(b);
  if (!authorizer) return Unexpected(errors::New("the thumbnail filter needs the content authoriser"));
  return filters::NewThumbnailFilter(authorizer, b.servicesDebug, b.lgr,
                                     [](std::string_view path) { return util::IsSVG(path); });
}

Result<services::Filter> MakeRebuildFilter(WebBuild& b) {
  HY_TRY(needContentInputs(b));
  if (!b.in.buildManager) return Unexpected(errors::New("the rebuild filter needs the build manager"));
  auto authorizer = SharedContentAuthorizer(b);
  if (!authorizer) return Unexpected(errors::New("the rebuild filter needs the content authoriser"));
  // The callback holds its own copy of the build manager pointer and no reference to b, so it does
  // not depend on b once the filter is made.
  filters::StartRebuild start = [bm = b.in.buildManager](const filters::RebuildRequest& req) {
    return bm->AsyncRebuild(builders::BuildMetadataFromApp(req.app, req.owner), req.manifest);
  };
  // A backoff handed in is shared with whoever else holds it; without one the filter starts with
  // fresh state of its own.
  auto backoff = b.in.rebuildBackoff ? b.in.rebuildBackoff : std::make_shared<worker::RebuildBackoff>();
  return filters::NewRebuildFilter(b.lgr, b.in.cstore, authorizer, std::move(backoff), std::move(start));
}

Result<services::Filter> MakeConfigureAppSpecFilter(WebBuild& b) {
  HY_TRY(needContentInputs(b));
  return filters::NewConfigureAppSpecFilter(b.in.cstore, b.cfg, b.in.appSpecs);
}

Result<services::Filter> MakeGUIDFilter(WebBuild& b) {
  const config::Configuration& c = *b.cfg;
  if (!c.Crypter()) return Unexpected(errors::New("the client GUID cookies need the server key"));
  // The key is raw bytes; the view below passes its length explicitly, so a zero byte does not cut
  // it short.
  const std::vector<std::uint8_t> key = c.Crypter()->KeySource(64);
  // The second option is true when either HTTPS.Permanent or HTTP.ForceSecure is set, the same
  // condition that puts the permanent_secure row in the filter chain.
  auto cookies = std::make_shared<auth::session::CookieStore>(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
      auth::session::LoginCookieOptions(c.Authentication.Lifetime.Get(), c.HTTPS.Permanent || c.HTTP.ForceSecure,
                                        c.Server.SameSite.String()));
  return filters::NewGUIDFilter(std::move(cookies));
}

namespace {

// The viewer's groups for the credentials sent to content.
class storeGroups final : public services::common::SimpleCredentialsStore {
 public:
  // Shares ownership, so the store lives at least as long as this listing. The pointer must not be
  // null, since ListUserGroups dereferences it; CredentialsStore tests it first.
  explicit storeGroups(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  Result<std::vector<store::GroupRecord>> ListUserGroups(int64_t userId) override {
    return caches::ListUserGroups(*s_, userId);
  }

 private:
  std::shared_ptr<store::Store> s_;
};

// The engine runner keeps no accounts, so no viewer belongs to a group.
class noGroups final : public services::common::SimpleCredentialsStore {
 public:
  // An empty list is a success, not an error, so callers need no special case for the engine
  // runner.
  Result<std::vector<store::GroupRecord>> ListUserGroups(int64_t) override {
    return std::vector<store::GroupRecord>{};
  }
};

}  // namespace

// The store decides first: an engine runner that has one lists groups from it, and noGroups is
// used only when it is absent. Each call makes a new object.
std::shared_ptr<services::common::SimpleCredentialsStore> CredentialsStore(const WebBuild& b) {
  if (!b.in.cstore) return project::EngineEdition() ? std::make_shared<noGroups>() : nullptr;
  return std::make_shared<storeGroups>(b.in.cstore);
}

// Of the inputs in b, only the authoriser must be there. The handlers are filled in as far as the
// rest allow and otherwise stay unset: proxied needs the group listing, tensorflow the worker
// registry, brisca and api both. An engine runner with a registry but no store still gets all
// four, because CredentialsStore falls back to noGroups, while contentRecords stays unset.
Result<services::ServiceFactory> MakeContentService(WebBuild& b) {
  services::content::ServiceOptions o;
  o.logger = b.lgr;
  o.authorizer = SharedContentAuthorizer(b);
  if (!o.authorizer) return Unexpected(errors::New("the content service needs the content authoriser"));
  o.instrument = b.resourceInstrument ? b.resourceInstrument : services::content::ondisk::NewNoOpResourceInstrument();
  o.emitter = b.in.miscEmitter;
  o.frameOptions = b.cfg->Server.FrameOptionsContent.Value();
  o.mimeTypePrefixes = b.cfg->Client.MimeTypePrefixes;
  // One policy for both its uses: resolving the origins logs each skipped
  // entry.
  const std::shared_ptr<const services::cors::CORSHelper> cors =
      b.cfg->CORS.Enabled ? config::CORSHelper(*b.cfg) : nullptr;
  // Declared outside the block because the proxied, brisca and api handlers share one factory. If
  // it is still null afterwards, there was no group listing.
  std::shared_ptr<services::common::CredentialsFactory> creds;
  if (auto groups = CredentialsStore(b)) {
    creds = services::common::NewSimpleCredentialsFactory(std::move(groups));
    o.proxied = services::content::proxied::NewHandler(b.lgr, o.instrument, creds, o.frameOptions,
                                                       b.cfg->Server.Address,
                                                       b.cfg->Applications.ProxiedContentAllowedNetworks);
  }
  if (b.in.registry) {
    // An error from this handler ends the whole maker, not just the tensorflow part.
    HY_TRY_ASSIGN(o.tensorflow, services::content::tensorflow::NewHandler(
                                    b.lgr, o.instrument, services::content::api::RegistryAdapter(b.in.registry),
                                    b.cfg->Applications.ContentSessionTLS, b.in.ca, o.frameOptions,
                                    b.cfg->Server.Address));
  }
  if (b.in.registry && creds) {
    // Takes a copy of creds, so it must stay ahead of the api handler, which moves creds away.
    o.brisca = services::content::interactive::NewHandler(
        b.lgr, creds, services::content::api::RegistryAdapter(b.in.registry), b.in.ca, project::EngineEdition(),
        o.frameOptions, b.cfg->Server.Address, b.cfg->Applications.ContentSessionTLS);
    o.api = services::content::api::NewHandler(b.lgr, std::move(creds), o.instrument,
                                               b.cfg->Applications.ContentSessionTLS,
                                               services::content::api::RegistryAdapter(b.in.registry), b.in.ca,
                                               o.frameOptions, b.cfg->Server.Address,
                                               b.cfg->Applications.OAuthIntegrationsEnabled && !project::EngineEdition(),
                                               cors);
  }
  if (b.in.cstore && b.in.cstore->SqlDB()) o.contentRecords = b.in.cstore->SqlDB()->Generations()->Watch({"apps"});
  // This switch is separate from CORS.Enabled: with CORS off and this on, the check is made with
  // the server address and a null policy.
  if (b.cfg->CORS.EnforceWebsocketOrigin) {
    o.websocketOrigin = std::make_shared<services::content::WebsocketOriginCheck>(b.cfg->Server.Address, cors);
  }
  return services::content::NewServiceFactory(o);
}

}  // namespace halyard::server
