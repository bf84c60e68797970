/*
 * Turns the shared build state, a WebBuild, into authentication filters and service factories for
 * the front handler. The makers read the configuration and the entry point's components from it
 * and return an error when something they check for is missing. The login gate with its device
 * tokens, and the permission checker, are built on first use and kept in the WebBuild, so later
 * makers get the same objects. That first use writes without a lock, so makers sharing one build
 * must run one after another.
 */
#include "server/web_auth.h"

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "api/permissions/permission_checker.h"
#include "api/router/service.h"
#include "auth/aws/sts.h"
#include "auth/httpauth/httpauth.h"
#include "auth/oauth2/oauth_client.h"
#include "auth/oauth2/renderers.h"
#include "auth/oauth2/templates.h"
#include "auth/providers/keys/keys.h"
#include "auth/providers/token/token.h"
#include "auth/session/cookie_store.h"
#include "auth/session/filters.h"
#include "config/accessors.h"
#include "config/addresses.h"
#include "config/reload.h"
#include "keysmith/crypt/crypter.h"
#include "logger/debug/regions.h"
#include "project/template.h"
#include "otel/api/tracer.h"
#include "prometheus/prometheus.h"
#include "services/idp/idp.h"
#include "services/scim/scim.h"
#include "services/oauth2/login_redirect_filter.h"
#include "services/oauth2/oauth2.h"
#include "services/oauth_server/oauth_server.h"
#include "store/users.h"
#include "users/enforcers.h"
#include "util/detached.h"

namespace halyard::server {
namespace {

// Called through HY_TRY at the top of a maker, so a null store ends that maker with a message
// before anything is built over it.
Status needStore(const WebBuild& b) {
  if (!b.in.cstore) return Unexpected(errors::New("the authentication filters need the store"));
  return Ok();
}

std::shared_ptr<zqlog::DebugLogger> sessionDebug() { return zqlog::NewDebugLogger(logger::debug::Session); }

// How long a device token lets its client skip the lines of others.
constexpr auto kDeviceTokenLifetime = std::chrono::hours(24 * 90);

// The session cookie's attributes, with lifetime.
auth::session::CookieOptions loginCookieOptions(const config::Configuration& c, Duration lifetime) {
  // Either setting alone turns the flag on. The session cookie and the device cookie both take
  // their options from here, so they differ only in lifetime.
  return auth::session::LoginCookieOptions(lifetime, c.HTTPS.Permanent || c.HTTP.ForceSecure,
                                           c.Server.SameSite.String());
}

// One gate for the form and HTTP Basic paths: an address's attempts at an
// account share one line whichever way they come, and one device token
// counts on both.
auth::httpauth::LoginGuard sharedLoginGuard(WebBuild& b) {
  // The gate marks the pair as built. The device tokens may stay null after the first call, and
  // later calls do not try them again.
  if (!b.loginGate) {
    auth::httpauth::GateReports reports;
    reports.logger = zqlog::DefaultLogger();
    if (b.in.prometheus && config::HTTPEnabled(b.in.prometheus->Config())) {
      // The callback holds its own reference to the Prometheus object, so it stays valid for as
      // long as the gate keeps the callback. With HTTP metrics off, refused stays empty.
      reports.refused = [p = b.in.prometheus](std::string_view reason) { p->HTTP().LoginRefused(reason); };
    }
    // The budgets of failed checks live in the store, one for every server.
    b.loginGate = auth::httpauth::NewAccountGate({}, std::move(reports), b.in.cstore);
    const config::Configuration& c = *b.cfg;
    // Without a server key there are no device tokens: the guard then carries the gate alone, and
    // password logins are still gated.
    if (c.Crypter()) {
      // The string view below only borrows these bytes, so the vector has to stay alive until the
      // constructor has returned.
      const std::vector<std::uint8_t> key = c.Crypter()->KeySource(64);
      b.loginDevices = std::make_shared<const auth::httpauth::DeviceTokens>(
          std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
          loginCookieOptions(c, Duration(kDeviceTokenLifetime)),
          b.in.cstore ? auth::httpauth::StoredAccountState(b.in.cstore) : auth::httpauth::DeviceTokens::AccountState());
    }
  }
  // Hands out shared references, so the header filter and the cookie filter of one build work on
  // the same gate.
  return {b.loginGate, b.loginDevices};
}

// guard: only for the provider's own row, the one that reads passwords.
Result<services::Filter> headerFilter(WebBuild& b, std::shared_ptr<store::Store> store,
                                      std::shared_ptr<auth::authcontext::AuthProvider> provider,
                                      auth::httpauth::LoginGuard guard = {}) {
  const config::Configuration& c = *b.cfg;
  // Only the API key row passes a store here. The content token and provider rows pass null; the
  // token provider was given the store itself.
  auto f = std::make_shared<auth::session::HeaderFilter>(
      sessionDebug(), std::move(store), std::move(provider), b.in.sessionEnforcer, c.Authentication.BasicAuth,
      c.Authentication.APIKeyActivityFrequency.Get(), c.Authentication.APIKeyActivityJitter.Get());
  return auth::httpauth::NewAuthHeaderFilter(std::move(f), std::move(guard));
}

}  // namespace

Result<services::Filter> MakeKeyAuthFilter(WebBuild& b) {
  HY_TRY(needStore(b));
  const config::Configuration& c = *b.cfg;
  // The activity frequency and jitter go to the key provider here and again to the HeaderFilter in
  // headerFilter, so both work from the same settings.
  auto keys = auth::providers::keys::NewAuthProvider(b.in.cstore, c.Authentication.APIKeyActivityFrequency.Get(),
                                                     c.Authentication.APIKeyActivityJitter.Get(),
                                                     b.in.postLoginEnforcer);
  return headerFilter(b, b.in.cstore, std::move(keys));
}

Result<services::Filter> MakeTokenAuthFilter(WebBuild& b) {
  // The check is for the token provider, which is built over the store; the filter around it gets
  // none.
  HY_TRY(needStore(b));
  return headerFilter(b, nullptr, auth::providers::token::NewAuthProvider(b.in.cstore, b.in.postLoginEnforcer));
}

Result<services::Filter> MakeProviderHeaderFilter(WebBuild& b) {
  return headerFilter(b, nullptr, b.in.provider, sharedLoginGuard(b));
}

Result<services::Filter> MakeProviderCookieFilter(WebBuild& b) {
  HY_TRY(needStore(b));
  const config::Configuration& c = *b.cfg;
  // The cookie store is built from the key, so its absence is an error here, while
  // sharedLoginGuard merely goes without device tokens.
  if (!c.Crypter()) return Unexpected(errors::New("the session cookies need the server key"));
  const std::vector<std::uint8_t> key = c.Crypter()->KeySource(64);
  auto cookieStore = std::make_shared<auth::session::CookieStore>(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
      loginCookieOptions(c, c.Authentication.Lifetime.Get()));
  auth::session::CookieFilterDeps d;
  d.logger = zqlog::DefaultLogger();
  d.debug = sessionDebug();
  d.provider = b.in.provider;
  d.store = b.in.cstore;
  d.istore = b.in.istore;
  d.cookieStore = std::move(cookieStore);
  d.sessionEnforcer = b.in.sessionEnforcer;
  // The same Authentication.Lifetime went into the cookie's own attributes above. With a lifetime
  // of 12 hours, both the cookie options and the filter get 12 hours; change them together.
  d.options = auth::session::CookieFilterOptions{c.Debug.EnforceXSRF, c.Authentication.Lifetime.Get(),
                                                 c.Authentication.Inactivity.Get()};
  d.warningDelay = c.Authentication.WarningDelay.Get();
  // Reads the configuration in use at each call, so a reload changes the redirect list without
  // rebuilding the filter. The other options here are fixed at build time. With no configuration
  // loaded the list is empty.
  d.trustedRedirects = [] {
    auto cfg = config::Config();
    return cfg ? cfg->Server.TrustedRedirects : std::vector<std::string>{};
  };
  // Loading the page now makes a template that cannot be loaded an error of this maker, not of the
  // first request that needs it.
  HY_TRY_ASSIGN(d.errorPage, project::LoadHTMLTemplate("templates/error.html"));
  return auth::httpauth::NewAuthCookieFilter(std::make_shared<auth::session::CookieFilter>(std::move(d)),
                                             sharedLoginGuard(b));
}

Result<services::Filter> MakeUserActivityFilter(WebBuild& b) {
  HY_TRY(needStore(b));
  const config::Configuration& c = *b.cfg;
  return auth::httpauth::NewUserActivityFilter(users::NewActivityTracker(
      store::NewUserActivityStore(b.in.cstore), c.Authentication.UserActivityFrequency.Get(),
      c.Authentication.UserActivityJitter.Get()));
}

std::shared_ptr<api::permissions::PermissionChecker> SharedPermissionChecker(WebBuild& b) {
  // A null result is not remembered: a later call builds the checker once both parts are set.
  if (!b.permissions && b.in.cstore && b.in.provider) {
    b.permissions = api::permissions::NewPermissionChecker(api::permissions::NewPermissionStore(b.in.cstore),
                                                           b.in.provider);
  }
  return b.permissions;
}

namespace {

// The router's requests into the Prometheus HTTP collector.
class apiRequestMetrics final : public api::router::RequestObserver {
 public:
  explicit apiRequestMetrics(std::shared_ptr<prometheus::Prometheus> p) : p_(std::move(p)) {}
  void Begin() override { p_->HTTP().Begin(); }
  void End(const api::router::ServedRequest* s) override {
    // A null request still ends what Begin started. Returning without calling End would leave that
    // Begin unmatched in the collector.
    if (!s) {
      p_->HTTP().End(nullptr);
      return;
    }
    // The measure lives on this stack frame, so the pointer passed to End is good only during that
    // call.
    const prometheus::RequestMeasure m{std::string(s->method), std::string(s->route), s->status, s->requestLength,
                                       s->responseBytes, s->elapsed};
    p_->HTTP().End(&m);
  }

 private:
  std::shared_ptr<prometheus::Prometheus> p_;
};

// The telemetry instrumentation of the API: one server span per request
// served, named by its route template, timed over the request, and marked
// public when only public traces leave the collector.
class apiRequestSpans final : public api::router::RequestObserver {
 public:
  explicit apiRequestSpans(bool publicOnly)
      : tracer_(otel::api::GetTracer("halyard/api/router")), publicOnly_(publicOnly) {}
  // The whole span is made in End from the finished request, so nothing has to be carried from
  // Begin or matched up between concurrent requests.
  void Begin() override {}
  void End(const api::router::ServedRequest* s) override {
    if (!s) return;
    const auto end = std::chrono::system_clock::now();
    otel::api::SpanStartOptions o;
    o.kind = otel::api::SpanKind::Server;
    // Counts back from the end: a request that ended at 12:00:05.000 after 200 ms gets a start of
    // 12:00:04.800.
    o.startTime = end - std::chrono::duration_cast<std::chrono::system_clock::duration>(s->elapsed);
    o.attributes = {otel::api::StringAttr("http.request.method", std::string(s->method)),
                    otel::api::Int64Attr("http.response.status_code", s->status)};
    if (!s->route.empty()) o.attributes.push_back(otel::api::StringAttr("http.route", std::string(s->route)));
    if (publicOnly_) o.attributes.push_back(otel::api::BoolAttr("is_public", true));
    // A routed request is named by its template alone, without the method. A GET that matched no
    // route becomes "HTTP GET" and carries no http.route attribute.
    const std::string name = s->route.empty() ? "HTTP " + std::string(s->method) : std::string(s->route);
    // The background context has no span in it, so the new span starts without a parent.
    auto [ctx, span] = tracer_->Start(Context::Background(), name, o);
    // Only server errors mark the span: a 503 does, a 404 leaves its status unset.
    if (s->status >= 500) span->SetStatus(otel::api::StatusCode::Error, "");
    // Uses the end time taken above, so the span lasts exactly the elapsed time and excludes the
    // work of building it.
    span->EndAt(end);
  }

 private:
  std::shared_ptr<otel::api::Tracer> tracer_;
  const bool publicOnly_;
};

}  // namespace

Result<services::ServiceFactory> MakeApiService(WebBuild& b) {
  const config::Configuration& c = *b.cfg;
  api::router::RouteServices s;
  s.taskManager = b.in.taskManager;
  s.provider = b.in.provider;
  s.cstore = b.in.cstore;
  s.istore = b.in.istore;
  s.jobManager = b.in.jobManager;
  s.brandingService = b.branding;
  s.msf = b.in.msf;
  s.deployers = b.in.deployers;
  s.gitBundler = b.in.gitBundler;
  s.paramsExtractor = b.in.paramsExtractor;
  s.serviceAccounts = b.in.serviceAccounts;
  s.owners = b.in.ownersService;
  s.appSpecs = b.in.appSpecs;
  s.registry = b.in.registry;
  s.environments = b.in.environments;
  s.reportRunnerFactory = b.in.reportRunnerFactory;
  s.lifetime = b.ctx;
  // Without a wait group, background is left unset.
  if (util::WaitGroup* wg = b.tasks) {
    s.background = [wg](std::function<void()> work) {
      // Counted before the task is detached. Counting inside the task would let a Wait return
      // before the task had begun. The group is held by plain pointer, so it must outlive the
      // work.
      wg->Add();
      util::Detach([wg, work = std::move(work)] {
        work();
        wg->Done();
      });
    };
  }
  s.permissions = SharedPermissionChecker(b);
  if (c.CORS.Enabled) s.cors = config::CORSHelper(c);
  s.switches = {
      {"Applications.OAuthIntegrationsEnabled", c.Applications.OAuthIntegrationsEnabled},
      {"Applications.PackageAuditingEnabled", c.Applications.PackageAuditingEnabled},
      {"Bootstrap.Enabled", c.Bootstrap.Enabled},
      {"EarlyAccess.ExecutionEnvironmentsAccessControl", c.EarlyAccess.ExecutionEnvironmentsAccessControl},
      {"EarlyAccess.RBAC", c.EarlyAccess.RBAC},
      {"EarlyAccess.ShareLink", c.EarlyAccess.ShareLink},
      {"Git.Available", c.Git.Available},
      {"Server.DiagnosticsDownloadEnabled", c.Server.DiagnosticsDownloadEnabled},
  };
  // The API is measured here unless the telemetry instrumentation traces it.
  if (c.OpenTelemetry.Enabled && c.OpenTelemetry.APIInstrumentation) {
    // There is one observer, and tracing comes first: with both enabled, the Prometheus HTTP
    // collector gets nothing from the API router. With neither, the observer stays unset.
    s.observer = std::make_shared<apiRequestSpans>(c.OpenTelemetry.PublicTracesOnly);
  } else if (b.in.prometheus && config::HTTPEnabled(b.in.prometheus->Config())) {
    s.observer = std::make_shared<apiRequestMetrics>(b.in.prometheus);
  }
  HY_TRY_ASSIGN(std::shared_ptr<api::router::ApiService> service, api::router::NewApiService(s, b.lgr));
  return services::ServiceFactory(services::SharedServiceFactory{std::move(service)});
}

Result<services::ServiceFactory> MakeOAuthServerService(WebBuild& b) {
  if (!b.in.cstore) return Unexpected(errors::New("the OAuth server needs the store"));
  services::oauth_server::Options o;
  o.serverURL = b.cfg->Server.Address;
  o.allowedRedirectURIs = b.cfg->Server.OAuthAllowedRedirectURIs;
  return services::oauth_server::NewServiceFactory(b.ctx, b.lgr, b.in.cstore, std::move(o));
}

namespace {

// The integration clients of the sign-in service and its filter: their
// callback is Server.Address followed by "__oauth__/integrations/callback".
struct integrationClients {
  std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer;
  std::shared_ptr<const auth::oauth2::OAuthClientCreator> creator;
};

// Each call builds a new renderer and creator, so the sign-in service and the redirect filter hold
// separate ones made from the same store, key and address.
Result<integrationClients> makeIntegrationClients(const WebBuild& b) {
  if (!b.in.cstore) return Unexpected(errors::New("OAuth integrations need the store"));
  if (b.cfg->Crypter() == nullptr) return Unexpected(errors::New("OAuth integrations need the server key"));
  std::string address = b.cfg->Server.Address;
  // The callback path is appended directly, so the slash must be there: "host/app" becomes
  // "host/app/", and without it the callback would start "host/app__oauth__". An empty address
  // becomes "/".
  if (address.empty() || address.back() != '/') address += '/';
  auto renderer = auth::oauth2::NewIntegrationRenderer(b.in.cstore, auth::oauth2::BuiltInOAuthTemplateStore(),
                                                       b.cfg->Crypter());
  return integrationClients{renderer, auth::oauth2::NewDefaultOAuthClientCreator(renderer, address, b.cfg->Crypter())};
}

}  // namespace

Result<services::ServiceFactory> MakeOAuthIntegrationService(WebBuild& b) {
  HY_TRY_ASSIGN(integrationClients clients, makeIntegrationClients(b));
  // Server.Address is passed on as configured; the closing slash is added only for the client
  // creator.
  return services::oauth2::NewServiceFactory(b.lgr, zqlog::NewDebugLogger(logger::debug::OAuthIntegration),
                                             b.in.cstore, clients.creator,
                                             auth::aws::NewDefaultAwsStsClientCreator(clients.renderer),
                                             b.cfg->Crypter(), b.cfg->Server.Address);
}

Result<services::Filter> MakeOAuthIntegrationRedirectFilter(WebBuild& b) {
  HY_TRY_ASSIGN(integrationClients clients, makeIntegrationClients(b));
  return services::oauth2::NewOAuthIntegrationLoginRedirectFilter(
      b.in.cstore, auth::oauth2::NewAuthTypeRenderer(b.in.cstore, auth::oauth2::BuiltInOAuthTemplateStore()),
      clients.creator, b.cfg->Crypter(), zqlog::NewDebugLogger(logger::debug::OAuthIntegration));
}

Result<services::ServiceFactory> MakeIdpService(WebBuild& b) {
  if (!b.in.cstore) return Unexpected(errors::New("the OpenID provider needs the store"));
  // The key set names the issuer of the configuration in use: a reload
  // changes it at once.
  struct addressNow {
    // Guards address, since a reload may write it while a request reads it.
    std::mutex mu;
    std::string address;
  };
  // Shared by the reload callback and the reader given to the service, so it lives as long as
  // either of them.
  auto now = std::make_shared<addressNow>();
  // Set before the callback is registered, so the reader has an address even if no reload ever
  // comes. No lock is needed, as nothing else can reach the object yet.
  now->address = b.cfg->Server.Address;
  config::RegisterReloadCallback([now](std::shared_ptr<const config::Configuration> c) {
    std::lock_guard lock(now->mu);
    now->address = c->Server.Address;
  });
  return services::idp::NewServiceFactory(*b.lgr, b.in.cstore, [now] {
    std::lock_guard lock(now->mu);
    // Returns a copy made while the lock is held, so a later reload cannot change the string in
    // the caller's hands.
    return now->address;
  });
}

Result<services::ServiceFactory> MakeScimService(WebBuild& b) {
  if (!b.in.cstore) return Unexpected(errors::New("the SCIM service needs the store"));
  // The provider's name is read once, here; the factory receives the name and not the provider.
  return services::scim::NewServiceFactory(b.in.cstore, b.lgr, b.in.provider->Name());
}

}  // namespace halyard::server
