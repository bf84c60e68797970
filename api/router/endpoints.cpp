// Endpoint packages add their makers here as they are built.
#include "api/router/endpoints.h"

#include "api/apps/v0/apps_api.h"
#include "api/apps/v0/create.h"
#include "api/apps/v0/deploy.h"
#include "api/apps/v0/images.h"
#include "api/apps/v0/listing.h"
#include "api/apps/v0/principals.h"
#include "api/apps/v0/read.h"
#include "api/apps/v0/update.h"
#include "api/apps/v0/repo.h"
#include "api/apps/v0/upload.h"
#include "api/apps/v1/create.h"
#include "api/apps/v1/delete.h"
#include "api/apps/v1/deploy_endpoints.h"
#include "api/apps/v1/environment.h"
#include "api/apps/v1/lockfile.h"
#include "api/apps/v1/read.h"
#include "api/apps/v1/repository.h"
#include "api/apps/v1/search.h"
#include "api/auditlogs/auditlogs.h"
#include "api/auditlogs/v1/auditlogs.h"
#include "api/apps/v1/thumbnail.h"
#include "api/apps/v1/update.h"
#include "api/bookmarks/v1/bookmarks.h"
#include "api/bootstrap/bootstrap.h"
#include "api/bundles/v0/bundles.h"
#include "api/bundles/v1/bundles.h"
#include "api/content_permissions/v0/permission_request.h"
#include "api/content_permissions/v1/permissions.h"
#include "api/content_render/v1/render.h"
#include "api/environment_permissions/v1/permissions.h"
#include "api/environments/v1/endpoints.h"
#include "api/examples/examples.h"
#include "api/feature_usage/feature_usage.h"
#include "api/instrumentation/usage.h"
#include "api/jobs/v1/jobs.h"
#include "api/metrics/metrics.h"
#include "api/jobs/v1/log_endpoints.h"
#include "api/jobs/v1/telemetry_endpoints.h"
#include "api/keys/v0/keys.h"
#include "api/keys/v1/keys.h"
#include "api/packages/v1/packages.h"
#include "api/privileges/request.h"
#include "api/queue/queue.h"
#include "api/queue/v1/queue.h"
#include "api/repo/repo.h"
#include "api/oauth/associations/v1/associations.h"
#include "api/oauth/credentials/v1/credentials.h"
#include "api/oauth/credentials/v1/verify.h"
#include "api/oauth/integrations/v1/integrations.h"
#include "api/oauth/sessions/v1/sessions.h"
#include "api/oauth/templates/v1/templates.h"
#include "api/parameters/parameters.h"
#include "api/schedule_history/v1/history.h"
#include "api/schedules/listing.h"
#include "api/schedules/schedules.h"
#include "api/serversettings/mail.h"
#include "api/serversettings/runtimes.h"
#include "api/serversettings/server_settings.h"
#include "api/shares/v1/shares.h"
#include "api/sharing/notifier.h"
#include "api/system/caches/runtime/v1/caches.h"
#include "api/system/checks/checks.h"
#include "api/system/diagnostics/v1/diagnostics.h"
#include "api/system/documentation.h"
#include "api/system/offhost/v1/offhost.h"
#include "api/system/servicetoken/v1/servicetoken.h"
#include "api/system/hosts/hosts.h"
#include "api/tags/v1/tags.h"
#include "api/tasks/v1/tasks.h"
#include "api/timezones/timezones.h"
#include "api/tokens/tokens.h"
#include "api/groups/v1/create.h"
#include "api/groups/v1/group.h"
#include "api/groups/v1/listing.h"
#include "api/groups/v1/update.h"
#include "api/groups/v1experimental/ownership.h"
#include "api/nameservice/groups/v1/groups.h"
#include "api/nameservice/supplementary-groups/v1/supplementary_groups.h"
#include "api/nameservice/users/v1/users.h"
#include "api/rbacpermissions/v1/permissions.h"
#include "api/groups/v1/members.h"
#include "api/users/v0/current_user.h"
#include "api/users/v0/passwords.h"
#include "api/users/v0/permissions.h"
#include "api/users/v1/create.h"
#include "api/users/v1/listing.h"
#include "api/users/v1/lock.h"
#include "api/users/v1/lookup.h"
#include "api/users/v1/update.h"
#include "api/vanities/v1/vanities.h"
#include "api/variants/copies.h"
#include "api/variants/listings.h"
#include "api/variants/render.h"
#include "api/variants/sender.h"
#include "api/variants/subscriptions.h"
#include "api/variants/variants.h"
#include "auth/oauth2/renderers.h"
#include "auth/oauth2/templates.h"
#include "builders/package_migration.h"
#include "config/configuration.h"
#include "deploy/integration_associator.h"
#include "launcher/service_accounts.h"
#include "logger/debug/regions.h"
#include "logparser/logparser.h"
#include "reports/janitors.h"
#include "reports/overrides.h"
#include "reports/ondemand/runner.h"
#include "reports/recipients/recipients.h"
#include "reports/rendering_copier.h"
#include "search/engine.h"
#include "worker/appspec/factory.h"
#include "worker/preloader.h"
#include "worker/registry.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"

namespace halyard::api::router {
namespace {

// Builds the error for a service the start-up did not give. Both names go in as they are: ("the
// store", "api/keys/v1 listEndpoint") reads "API route setup: the store is needed by api/keys/v1
// listEndpoint but was not given". Makers return it instead of building a factory over a null
// pointer, so the gap shows while the routes are set up and not on a first request.
Error missing(std::string_view service, std::string_view endpoint) {
  return Errorf("API route setup: %s is needed by %s but was not given", service, endpoint);
}

using MakeFn = std::function<Result<AnyFactory>(const RouteServices&, SharedObjects&)>;

// Endpoints built over the store alone.
template <class Factory>
MakeFn storeEndpoint(Factory (*make)(std::shared_ptr<store::Store>), std::string_view endpoint) {
  // The returned function runs when a row's maker is called, not when the table is initialised, so
  // the null check sees the services of that call. It keeps endpoint as a view, so the text must
  // outlive the table; the rows pass string literals. Factory is deduced from the function
  // pointer, which lets one helper serve makers with different factory types.
  return [make, endpoint](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    if (!s.cstore) return std::unexpected(missing("the store", endpoint));
    return AnyFactory(make(s.cstore));
  };
}

// Endpoints built over the store and the authentication provider.
template <class Factory>
MakeFn providerEndpoint(Factory (*make)(std::shared_ptr<store::Store>,
                                        std::shared_ptr<auth::authcontext::AuthProvider>),
                        std::string_view endpoint) {
  return [make, endpoint](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    // The checks run in order and the first gap ends the maker: with both services absent the
    // error names the store, and the provider comes up only once the store is given.
    if (!s.cstore) return std::unexpected(missing("the store", endpoint));
    if (!s.provider) return std::unexpected(missing("the authentication provider", endpoint));
    return AnyFactory(make(s.cstore, s.provider));
  };
}

// The endpoints over users and mail: missing services are named.
Status userMailServices(const RouteServices& s, std::string_view endpoint) {
  // Stops at the first gap, so with the provider and the mail sender factory both absent only the
  // provider is named. The empty Status at the end means that all four services are there. Callers
  // run this through HY_TRY before they touch any of them.
  if (!s.cstore) return std::unexpected(missing("the store", endpoint));
  if (!s.provider) return std::unexpected(missing("the authentication provider", endpoint));
  if (!s.brandingService) return std::unexpected(missing("the branding service", endpoint));
  if (!s.msf) return std::unexpected(missing("the mail sender factory", endpoint));
  return {};
}

// The mode is captured by value when the table is initialised. The two createEndpoint rows share
// this code and differ in mode and HTTP method; both give the same endpoint name in errors, so the
// text does not tell push from pull.
MakeFn createUsers(users::v1::CreateMode mode) {
  return [mode](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    // HY_TRY leaves the maker with the error when a service is absent, so the factory call below
    // can rely on all four pointers. The call must stay first.
    HY_TRY(userMailServices(s, "api/users/v1 createEndpoint"));
    return AnyFactory(users::v1::NewCreateFactory(s.brandingService, s.cstore, s.provider, s.msf, mode));
  };
}

// Has the signature of MakeFn itself, so the table names the function directly. There is no mode
// to bind, and the endpoint name is written in because one row uses it.
Result<AnyFactory> updateUsers(const RouteServices& s, SharedObjects&) {
  HY_TRY(userMailServices(s, "api/users/v1 updateEndpoint"));
  return AnyFactory(users::v1::NewUpdateFactory(s.brandingService, s.cstore, s.provider, s.msf));
}

// The reset and resend endpoints: branding, store and mail.
template <class Factory>
MakeFn accountMail(Factory (*make)(std::shared_ptr<const branding::Service>, std::shared_ptr<store::Store>,
                                   std::shared_ptr<const mailsender::MailSenderFactory>),
                   std::string_view endpoint) {
  return [make, endpoint](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    // The shared check also asks for the authentication provider, which make does not take.
    // Without a provider these endpoints therefore return an error too.
    HY_TRY(userMailServices(s, endpoint));
    return AnyFactory(make(s.brandingService, s.cstore, s.msf));
  };
}

// Both current-user rows come here, each with its own mode. The error text names the endpoint but
// not the path, so an absent store reads the same for /me and /me/ide.
MakeFn currentUser(users::v0::MeMode mode) {
  return [mode](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    if (!s.cstore) return std::unexpected(missing("the store", "api/users/v0 currentUserV0Endpoint"));
    return AnyFactory(users::v0::NewCurrentUserV0Factory(s.cstore, mode));
  };
}

// Endpoints over the store and the built-in integration templates.
template <class Factory>
MakeFn integrationsEndpoint(Factory (*make)(std::shared_ptr<store::Store>, oauth::integrations::v1::Templates),
                            std::string_view endpoint) {
  return [make, endpoint](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    if (!s.cstore) return std::unexpected(missing("the store", endpoint));
    // The templates come from a function call and not from RouteServices, so there is no missing()
    // case for them; the store is the one service that can be absent here.
    return AnyFactory(make(s.cstore, auth::oauth2::BuiltInOAuthTemplateStore()));
  };
}

// Endpoints over the built-in integration templates alone.
MakeFn templatesEndpoint(invoker::LayeredEndpointFactory (*make)(oauth::templates::v1::Templates)) {
  // Nothing here can be absent, so these makers ignore both arguments and, unlike the helpers
  // above, take no endpoint name for an error text.
  return [make](const RouteServices&, SharedObjects&) -> Result<AnyFactory> {
    return AnyFactory(make(auth::oauth2::BuiltInOAuthTemplateStore()));
  };
}

// The content association endpoints: the store, the content permission
// checker and the built-in integration templates.
MakeFn associationsEndpoint(
    invoker::LayeredEndpointFactory (*make)(std::shared_ptr<store::Store>, oauth::associations::v1::Checker,
                                            oauth::associations::v1::Templates),
    std::string_view endpoint) {
  // The parameter type is spelled out, so this helper fits only layered factories that take the
  // store, the checker and the templates, as putEndpoint and listByAppEndpoint do.
  // listByIntegrationEndpoint takes no checker and goes through integrationsEndpoint instead.
  return [make, endpoint](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    if (!s.cstore) return std::unexpected(missing("the store", endpoint));
    if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
    return AnyFactory(make(s.cstore, s.permissions, auth::oauth2::BuiltInOAuthTemplateStore()));
  };
}

// Endpoints over the store and the content permission checker.
template <class Factory>
MakeFn contentEndpoint(Factory (*make)(std::shared_ptr<store::Store>, std::shared_ptr<permissions::PermissionChecker>),
                       std::string_view endpoint) {
  // An endpoint whose factory function takes exactly the store and the checker needs only a row
  // that names the function. Anything more, such as a size limit or a notifier, needs another
  // helper or a lambda of its own, as createOrUpdateImageEndpoint has.
  return [make, endpoint](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    if (!s.cstore) return std::unexpected(missing("the store", endpoint));
    if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
    return AnyFactory(make(s.cstore, s.permissions));
  };
}

// The variant endpoints' services: the store, the permission checker and
// the addressing form of Server.VariantURIType as the table is built.
Result<variants::VariantServices> variantServices(const RouteServices& s, std::string_view endpoint) {
  if (!s.cstore) return std::unexpected(missing("the store", endpoint));
  if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
  // One result of Config() serves both the null test and the read below, so both look at the same
  // settings even if the configuration is replaced in between.
  auto cfg = config::Config();
  // No configuration is an error here, whereas the image and thumbnail makers go on with a limit
  // of 0. The lambdas that call this function and then read Config() themselves depend on this
  // test.
  if (!cfg) return std::unexpected(missing("the configuration", endpoint));
  return variants::VariantServices{s.cstore, s.permissions, cfg->Server.VariantURIType.String()};
}

// The on-demand runner of the render endpoints over the start-up's factory;
// the task manager that follows their renders must be there too.
Result<reports::ondemand::RunnerOptions> renderRunner(const RouteServices& s, std::string tracerName, bool traced,
                                                      std::string_view endpoint) {
  // The task manager is tested but not put into the options. Callers store s.taskManager in their
  // own services struct and leave its null check to this call, so dropping the line would let a
  // null one through.
  if (!s.taskManager) return std::unexpected(missing("the task manager", endpoint));
  if (!s.reportRunnerFactory) return std::unexpected(missing("the report runner factory", endpoint));
  // The lifetime and the background runner are passed on as given, with no error when they are
  // unset. tracerName is a by-value parameter with no further use here, so it can be moved.
  return reports::ondemand::RunnerOptions{s.reportRunnerFactory, std::move(tracerName), traced, s.lifetime,
                                          s.background};
}

// The parameters endpoints, with the untraced on-demand runner.
MakeFn parametersEndpoint(router::invoker::LayeredEndpointFactory (*make)(parameters::ParameterServices),
                          std::string_view endpoint) {
  return [make, endpoint](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    if (!s.cstore) return std::unexpected(missing("the store", endpoint));
    if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
    parameters::ParameterServices services;
    services.store = s.cstore;
    services.pc = s.permissions;
    // Copied before it is checked: renderRunner on the next line returns an error for a null task
    // manager, and the half-filled struct is then dropped with the maker's locals.
    services.taskManager = s.taskManager;
    // HY_TRY_ASSIGN either fills the runner or leaves the maker with the error. traced is false
    // here, while the variant and content render endpoints pass true and a tracer name of their
    // own.
    HY_TRY_ASSIGN(services.runner, renderRunner(s, "", false, endpoint));
    // The controls reader and the validator factory are asked for on each maker call and are not
    // kept in SharedObjects, so the three parameters endpoints do not get them from a common
    // place.
    services.controls = ::halyard::parameters::NewControlsFileReader();
    services.validators = ::halyard::parameters::NewValidatorFactory();
    return AnyFactory(make(std::move(services)));
  };
}

// The schedules endpoints, over the store and the permission checker.
MakeFn scheduleEndpoint(router::invoker::InvokerFactory (*make)(schedules::ScheduleServices), std::string_view endpoint) {
  // Takes one factory type only, so it is no template. The two services travel in a
  // ScheduleServices that is filled by position, store first and checker second; a change to its
  // field order has to be followed here.
  return [make, endpoint](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    if (!s.cstore) return std::unexpected(missing("the store", endpoint));
    if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
    return AnyFactory(make(schedules::ScheduleServices{s.cstore, s.permissions}));
  };
}

// Serves the variant endpoints that need nothing beyond VariantServices. Those that also send
// mail, render, copy directories or remove variants have lambdas that begin with the same
// variantServices call and add their own services to it.
MakeFn variantEndpoint(router::invoker::InvokerFactory (*make)(variants::VariantServices), std::string_view endpoint) {
  return [make, endpoint](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    // The configuration is read inside this call, so the addressing form is the one in force when
    // the maker runs, not when the static table is initialised.
    HY_TRY_ASSIGN(variants::VariantServices services, variantServices(s, endpoint));
    // The struct is a local, moved into the one factory that uses it. Each endpoint thus gets its
    // own VariantServices, while the store and the checker behind the pointers are shared.
    return AnyFactory(make(std::move(services)));
  };
}

// The rendering copier's directories, owned by the content's set-up owners.
Result<std::shared_ptr<reports::RenderingDirectoryCopier>> renderingDirectories(const RouteServices& s,
                                                                               std::string_view endpoint) {
  // Only the start-up's owners will do here; there is no way round through the settings as in
  // ownersOf. Without s.owners, duplicateEndpoint and promoteEndpoint return an error, while the
  // content settings updates can still be set up.
  if (!s.owners) return std::unexpected(missing("the run-as owners", endpoint));
  return reports::NewRenderingDirectoryCopier(s.owners);
}

// Endpoints that may mail through the route table's sharing notifier.
Status sharingServices(const RouteServices& s, std::string_view endpoint) {
  // SharedObjects::SharingNotifier builds its notifier from branding, store and mail without
  // testing them and then keeps it. A maker therefore has to pass this check before it asks for
  // the notifier, or a notifier over null pointers would be handed to later endpoints as well.
  if (!s.cstore) return std::unexpected(missing("the store", endpoint));
  if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
  if (!s.brandingService) return std::unexpected(missing("the branding service", endpoint));
  if (!s.msf) return std::unexpected(missing("the mail sender factory", endpoint));
  return {};
}

// Endpoints that read a job's files.
Status jobFilesServices(const RouteServices& s, std::string_view endpoint) {
  // One check for jobFilesEndpoint and for the error and tail lambdas further down. Its error text
  // says "the content permission checker" where other helpers say "the permission checker"; both
  // mean s.permissions.
  if (!s.cstore) return std::unexpected(missing("the store", endpoint));
  if (!s.permissions) return std::unexpected(missing("the content permission checker", endpoint));
  if (!s.jobManager) return std::unexpected(missing("the job manager", endpoint));
  return {};
}

// For factory functions that take exactly the store, the checker and the job manager, in that
// order. errorEndpoint also passes a parser function and so has its own lambda.
template <class Factory>
MakeFn jobFilesEndpoint(Factory (*make)(std::shared_ptr<store::Store>, std::shared_ptr<permissions::PermissionChecker>,
                                        std::shared_ptr<job::Manager>),
                        std::string_view endpoint) {
  return [make, endpoint](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    HY_TRY(jobFilesServices(s, endpoint));
    return AnyFactory(make(s.cstore, s.permissions, s.jobManager));
  };
}

// Endpoints over the store and the one search engine.
MakeFn searchEndpoint(invoker::LayeredEndpointFactory (*make)(std::shared_ptr<store::Store>,
                                                               std::shared_ptr<search::Engine>),
                      std::string_view endpoint) {
  return [make, endpoint](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
    // This check has to come before shared.SearchEngine, which builds the engine over the store of
    // its first caller and keeps the result for the others.
    if (!s.cstore) return std::unexpected(missing("the store", endpoint));
    // The store goes in twice: once for the endpoint's own use and once for the engine. As the
    // engine is kept in shared, the audit log search and the two content searches get the same one
    // when their makers are run with the same SharedObjects.
    return AnyFactory(make(s.cstore, shared.SearchEngine(s.cstore)));
  };
}

// The package migrator of the endpoints that record a bundle's packages on
// first demand, over the shared Python environment directory.
std::shared_ptr<builders::PackageMigrator> packageMigrator(std::shared_ptr<store::Store> cstore) {
  // Having no configuration is not an error here: the migrator is still made, with an empty
  // directory path. Deploying and listing packages can thus be set up without a configuration. The
  // store is not checked, so callers test it first.
  auto cfg = config::Config();
  return builders::NewPackageMigrator(std::move(cstore), cfg ? cfg->Mount.pyEnvironmentCacheDir : std::string(),
                                      zqlog::DefaultLogger());
}

// failingOnly is all that separates the versioned row (false) from the legacy row (true). Both
// report an absent store under the same endpoint name, so the error does not say which route it
// came from.
MakeFn contentList(bool failingOnly) {
  return [failingOnly](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    if (!s.cstore) return std::unexpected(missing("the store", "api/apps/v1 listEndpoint"));
    return AnyFactory(apps::v1::NewListEndpointFactory(s.cstore, failingOnly));
  };
}

// The item's processes as the content endpoints reach them; without
// workers (route tests) only kill orders are filed.
struct contentProcesses {
  // Set in both cases of processesOf, and shared with the updater below.
  std::shared_ptr<worker::AppJobsTerminator> jobterm;
  // Left null unless both the worker registry and the app specs were given, so whatever receives
  // it has to accept null.
  std::shared_ptr<worker::AppPreloader> preloader;
  // Made in both cases over the same terminator as jobterm. Without workers it gets null for the
  // spec factory and the registry.
  std::shared_ptr<apps::helpers::ProcessSettingsUpdater> updater;
};

// Builds a new set on each call and keeps nothing, so two endpoints have separate terminators over
// the same store and registry. The store must have been checked by the caller, as it goes to the
// terminator untested.
contentProcesses processesOf(const RouteServices& s) {
  contentProcesses p;
  // The callbacks below outlive this call. They capture shared pointers of their own instead of
  // the reference s, which may be gone when a request reaches them.
  std::shared_ptr<worker::Registry> registry = s.registry;
  p.jobterm = worker::NewAppJobsTerminator(zqlog::DefaultLogger(), s.cstore, [registry](int64_t appId) {
    // Tested at each stop, because the callback is installed even when there is no registry; it
    // then does nothing.
    if (registry) registry->StopForApp(appId);
  });
  // Preloading takes both: the specs to turn an app record, a user and scheduler settings into a
  // worker spec, and the registry to start it. If just one of them is given, the else branch is
  // taken as if there were neither, though the terminator above still stops workers through a
  // registry that is there.
  if (s.registry && s.appSpecs) {
    std::shared_ptr<worker::appspec::Factory> specs = s.appSpecs;
    // The preloader is given two functions and not the classes behind them: the first makes a
    // spec, the second hands that spec to the registry. Each holds its shared pointer by value,
    // which keeps the factory and the registry alive for as long as the preloader exists.
    p.preloader = worker::NewAppPreloader(
        [specs](const store::AppRecord& app, int64_t userId, const config::SchedulerConfig& settings) {
          return specs->NewAppSpecForUser(app, userId, settings);
        },
        [registry](const worker::AppSpec& spec) { return registry->PreloadApp(spec); });
    // Uses p.jobterm, which therefore has to be set before this line; in the other order the
    // updater would get a null terminator.
    p.updater = apps::helpers::NewProcessSettingsUpdater(p.jobterm, apps::helpers::AppSpecFactoryView(s.appSpecs),
                                                         apps::helpers::RegistryView(s.registry));
  } else {
    p.updater = apps::helpers::NewProcessSettingsUpdater(p.jobterm, nullptr, nullptr);
  }
  return p;
}

// Content runs on this host only: no cluster service accounts to pick.
std::shared_ptr<launcher::ServiceAccountManager> hostServiceAccounts() {
  // A new manager with an empty account list for each call. Content creation, in both API
  // versions, and the settings updates take it. The endpoint that lists service accounts does not
  // come here; it uses s.serviceAccounts.
  return std::make_shared<launcher::StaticServiceAccountManager>("", std::vector<std::string>{}, false, false);
}

// The start-up's file owners, or the ones the current settings give.
std::shared_ptr<::halyard::apps::runas::OwnersService> ownersOf(const RouteServices& s) {
  // What the start-up gave has priority, so these endpoints act through the same owners object as
  // the rendering directory copier.
  if (s.owners) return s.owners;
  // The service gets a function and not a settings object, so it can ask for the current
  // configuration whenever it needs it. Calling Config() here and passing the result would tie it
  // to the settings of set-up time.
  return ::halyard::apps::runas::NewOwnersService([] { return config::Config(); });
}

// The services of the settings updates, versioned and legacy.
Result<apps::v1::UpdateEndpointServices> updateServices(const RouteServices& s, std::string_view endpoint) {
  // Both settings updates, updateEndpoint in v1 and updateAppEndpoint in v0, are filled here, so a
  // service added for one reaches the other. The endpoint argument only names the caller in
  // errors.
  if (!s.cstore) return std::unexpected(missing("the store", endpoint));
  if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
  apps::v1::UpdateEndpointServices u;
  u.store = s.cstore;
  u.permissions = s.permissions;
  u.owners = ownersOf(s);
  // The leading :: matters: inside this namespace a bare bundles is the endpoint package, as in
  // bundles::v1 below, and not the namespace that has the archivists.
  u.archivists = ::halyard::bundles::NewArchivistFactory();
  u.serviceAccounts = hostServiceAccounts();
  // One call feeds both jobterm and updater, so the updater works through the very terminator the
  // endpoint holds. Two calls would give it a different one. The preloader of the set is not used
  // here.
  contentProcesses p = processesOf(s);
  u.jobterm = p.jobterm;
  u.updater = p.updater;
  u.associations = apps::helpers::NewOAuthAssociationsHelper(
      auth::oauth2::NewAuthTypeRenderer(s.cstore, auth::oauth2::BuiltInOAuthTemplateStore()));
  // Without a background runner the work is done at once on the calling thread, so the caller
  // waits until it ends. Either way the field holds a function that can be called without a test.
  u.background = s.background ? s.background : [](std::function<void()> work) { work(); };
  return u;
}

// Versioned counterpart of the updateAppEndpoint lambda in the table. Both start from
// updateServices and differ in the endpoint name and the factory function.
Result<AnyFactory> updateContent(const RouteServices& s, SharedObjects&) {
  HY_TRY_ASSIGN(apps::v1::UpdateEndpointServices u, updateServices(s, "api/apps/v1 updateEndpoint"));
  return AnyFactory(apps::v1::NewUpdateEndpointFactory(std::move(u)));
}

// clearBeforeSet decides the fate of variables that a request leaves out. With A and B stored and
// only B sent, PATCH (false) keeps A, while PUT (true) drops it.
MakeFn updateEnvironment(bool clearBeforeSet) {
  return [clearBeforeSet](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    constexpr std::string_view endpoint = "api/apps/v1 updateEnvironmentEndpoint";
    if (!s.cstore) return std::unexpected(missing("the store", endpoint));
    if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
    contentProcesses p = processesOf(s);
    // The preloader is passed on even when it is null, which is the case without workers. The
    // updater of the set is not needed and goes away with p.
    return AnyFactory(apps::v1::NewUpdateEnvironmentEndpointFactory(s.cstore, s.permissions, p.jobterm, p.preloader,
                                                                    clearBeforeSet));
  };
}

// The build and deploy endpoints, versioned and legacy, share one way of
// making deployments.
Result<apps::v1::DeployEndpointServices> deployServices(const RouteServices& s, std::string_view endpoint) {
  // Serves three rows: build and deploy in v1 and deploy in v0. What all deployments can share is
  // made once in this function; the processes function at the end then puts a new deploy process
  // together from it on each call.
  if (!s.cstore) return std::unexpected(missing("the store", endpoint));
  if (!s.taskManager) return std::unexpected(missing("the task manager", endpoint));
  if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
  apps::v1::DeployEndpointServices d;
  d.store = s.cstore;
  d.taskManager = s.taskManager;
  d.permissions = s.permissions;
  // Without the entry point's table (route tests), the one this build has.
  auto deployers = s.deployers ? s.deployers
                               : deploy::NewDeployers(s.cstore, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      *zqlog::DefaultLogger());
  // Made outside the lambda below, so one migrator serves all the processes that these services
  // start. Building it inside would make a new one for each deployment.
  std::shared_ptr<builders::PackageMigrator> migrator = packageMigrator(s.cstore);
  // Stateless; one serves every deployment of these endpoints.
  auto associator = deploy::NewServerIntegrationAssociator(s.cstore, zqlog::DefaultLogger());
  // The process gets an extractor object either way: without one from the start-up it is the kind
  // that NewNoParameterExtractor gives, so that case needs no null pointer.
  auto extractor = s.paramsExtractor ? s.paramsExtractor : deploy::NewNoParameterExtractor();
  // The captures are copies of shared pointers, since the function is kept by the endpoint and
  // called long after s may have gone. The git bundler is captured without a check: unlike the
  // store or the task manager, an absent one does not stop the set-up of these endpoints.
  d.processes = [cstore = s.cstore, deployers, migrator, extractor, git = s.gitBundler,
                 associator](std::shared_ptr<zqlog::Logger> log) {
    deploy::DeployServices ds;
    ds.gitBundler = git;
    // The log is the one input that changes from one deployment to the next. The other fields are
    // copies of the captured pointers, so the lambda can be called again.
    ds.serviceLog = std::move(log);
    ds.store = cstore;
    ds.deployers = deployers;
    ds.packageMigrator = migrator;
    ds.paramsExtractor = extractor;
    ds.integrationAssociator = associator;
    // Each call ends in a process of its own, built from a local struct, so no deployment sees the
    // fields set for another.
    return deploy::NewDeployProcess(ds);
  };
  return d;
}

// False gives buildEndpoint and true gives deployEndpoint. The flag picks the name used in errors
// as well as the factory function, so the two stay in step.
MakeFn deployments(bool deploy) {
  return [deploy](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    const std::string_view endpoint = deploy ? "api/apps/v1 deployEndpoint" : "api/apps/v1 buildEndpoint";
    // Runs once for each of the two rows, so build and deploy hold separate service structs, each
    // with its own package migrator and associator.
    HY_TRY_ASSIGN(apps::v1::DeployEndpointServices d, deployServices(s, endpoint));
    return AnyFactory(deploy ? apps::v1::NewDeployEndpointFactory(d) : apps::v1::NewBuildEndpointFactory(d));
  };
}

// A name that is not in the map counts as off, just like one stored as false. The lookup uses find
// and not operator[], which would insert the name and cannot be used on a const map.
bool switchOn(const RouteServices& s, std::string_view name) {
  auto it = s.switches.find(name);
  return it != s.switches.end() && it->second;
}

// The repository endpoints that write or fetch hold Git.Available as read at
// start-up.
MakeFn repositoryEndpoint(invoker::LayeredEndpointFactory (*make)(std::shared_ptr<store::Store>,
                                                                   std::shared_ptr<permissions::PermissionChecker>,
                                                                   bool),
                          std::string_view endpoint) {
  return [make, endpoint](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    if (!s.cstore) return std::unexpected(missing("the store", endpoint));
    if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
    // Git being unavailable is not an error: the endpoint is set up all the same and learns of it
    // through the bool. Only the store and the checker can keep its route from being built.
    return AnyFactory(make(s.cstore, s.permissions, switchOn(s, "Git.Available")));
  };
}

// The usage endpoints: the store, and the instrumentation store when
// instrumentation is on.
MakeFn usageEndpoint(invoker::InvokerFactory (*make)(std::shared_ptr<store::Store>,
                                                     std::shared_ptr<store::InstrumentationStore>)) {
  return [make](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    // The helper takes no endpoint name, so the error names only the package and reads the same
    // for all three usage endpoints.
    if (!s.cstore) return std::unexpected(missing("the store", "api/instrumentation"));
    // The instrumentation store is handed on without a check. A null pointer is how these
    // endpoints learn that instrumentation is off, so a missing() test here would wrongly turn
    // that setting into a set-up error.
    return AnyFactory(make(s.cstore, s.istore));
  };
}

// One run, read with or without its results.
MakeFn checksGet(bool includeResults) {
  // False serves the path of the run itself, true the /results path below it. The two rows have
  // the same package and name, so each states its path.
  return [includeResults](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    if (!s.cstore) return std::unexpected(missing("the store", "api/system/checks getEndpoint"));
    return AnyFactory(system::checks::NewGetFactory(s.cstore, includeResults));
  };
}

MakeFn runtimeInfo(serversettings::Runtime runtime) {
  return [runtime](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
    // An absent environments service is not an error: a provider in memory with an empty list
    // takes its place, so the four runtime info endpoints can be set up in any case.
    auto environments =
        s.environments ? s.environments : cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({}));
    // The runtime is the only thing that differs between the four rows; the factory function is
    // the same for R, Python, Scrivel and TensorFlow.
    return AnyFactory(serversettings::NewRuntimeInfoFactory(std::move(environments), runtime));
  };
}

// Each row ties a package and an endpoint name to the maker of its factory. Calls such as
// storeEndpoint(...) run while this array is initialised at program start, so they only capture
// values; services, configuration and logger are reached inside the functions they return. After
// the maker come, in this order, the method, the blocking kind, the path and the route group; {}
// passes over one of them. These extra fields tell apart rows that share a package and a name.
const EndpointMaker kEndpoints[] = {
    {"api/apps/v0", "listEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       if (!s.cstore) return std::unexpected(missing("the store", "api/apps/v0 listEndpoint"));
       if (!s.provider) return std::unexpected(missing("the authentication provider", "api/apps/v0 listEndpoint"));
       // The factory takes a membership view made from the provider and not the provider itself,
       // so providerEndpoint does not fit here.
       return AnyFactory(apps::v0::NewListFactory(s.cstore, apps::v0::MembershipOf(s.provider)));
     }},
    {"api/apps/v0", "GetAppEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/apps/v0 GetAppEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
       if (!s.provider) return std::unexpected(missing("the authentication provider", endpoint));
       // The three checks have to come first. shared.AppsApi copies the store and the checker
       // without testing them and keeps the object for the endpoints that ask later.
       return AnyFactory(apps::v0::NewGetFactory(shared.AppsApi(s), apps::v0::MembershipOf(s.provider)));
     }},
    {"api/apps/v0", "AddGroupPrincipalEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       HY_TRY(sharingServices(s, "api/apps/v0 AddGroupPrincipalEndpoint"));
       // Both objects come from shared, so this endpoint and AddUserPrincipalEndpoint work with
       // the same AppsApi and the same notifier.
       return AnyFactory(apps::v0::NewAddGroupPrincipalFactory(shared.AppsApi(s), shared.SharingNotifier(s)));
     }},
    {"api/apps/v0", "AddUserPrincipalEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       HY_TRY(sharingServices(s, "api/apps/v0 AddUserPrincipalEndpoint"));
       // Differs from the group case above only in the factory function and the name used in
       // errors.
       return AnyFactory(apps::v0::NewAddUserPrincipalFactory(shared.AppsApi(s), shared.SharingNotifier(s)));
     }},
    {"api/apps/v0", "RemoveUserPrincipalEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       // Asks for branding and mail as well, although only AppsApi is handed on. Removing a
       // principal is thus set up under the same conditions as adding one.
       HY_TRY(sharingServices(s, "api/apps/v0 RemoveUserPrincipalEndpoint"));
       return AnyFactory(apps::v0::NewRemoveUserPrincipalFactory(shared.AppsApi(s)));
     }},
    {"api/apps/v0", "RemoveGroupPrincipalEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       HY_TRY(sharingServices(s, "api/apps/v0 RemoveGroupPrincipalEndpoint"));
       return AnyFactory(apps::v0::NewRemoveGroupPrincipalFactory(shared.AppsApi(s)));
     }},
    {"api/apps/v0", "getImageEndpoint", contentEndpoint(&apps::v0::NewGetImageFactory, "api/apps/v0 getImageEndpoint")},
    {"api/apps/v0", "createOrUpdateImageEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/apps/v0 createOrUpdateImageEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
       // The limit as it is when the routes are built.
       auto cfg = config::Config();
       // Having no configuration gives a limit of 0 and no error, so the endpoint is still set up.
       // The value is a plain integer, cut loose from the settings object it was read from.
       const int64_t maxSize = cfg ? cfg->Applications.MaxAppImageSize.Get() : 0;
       return AnyFactory(apps::v0::NewCreateOrUpdateImageFactory(s.cstore, s.permissions, maxSize));
     }},
    {"api/apps/v0", "deleteImageEndpoint",
     contentEndpoint(&apps::v0::NewDeleteImageFactory, "api/apps/v0 deleteImageEndpoint")},
    {"api/apps/v0", "updateAppEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       // The legacy update runs on the service struct of the versioned one. Only the name passed
       // here differs, so that an error points at the v0 endpoint.
       HY_TRY_ASSIGN(apps::v1::UpdateEndpointServices u, updateServices(s, "api/apps/v0 updateAppEndpoint"));
       return AnyFactory(apps::v0::NewUpdateAppFactory(std::move(u)));
     }},
    {"api/apps/v0", "ListVariantsEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/apps/v0 ListVariantsEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
       // AppsApi also carries the job manager, the registry and the app specs. None of these is
       // checked here, so they can be null in the object this endpoint receives.
       return AnyFactory(apps::v0::NewListVariantsFactory(shared.AppsApi(s)));
     }},
    {"api/apps/v0", "ConfigureEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/apps/v0 ConfigureEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
       // Takes the same AppsApi as ListVariantsEndpoint, after the same two checks.
       return AnyFactory(apps::v0::NewConfigureFactory(shared.AppsApi(s)));
     }},
    {"api/apps/v0", "createAppEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       if (!s.cstore) return std::unexpected(missing("the store", "api/apps/v0 createAppEndpoint"));
       // The store is read back out of the shared AppsApi. That object keeps the RouteServices
       // pointers of its first caller, so with one RouteServices for the whole table this is the
       // same store as the one checked above.
       return AnyFactory(apps::v0::NewCreateEndpointFactory(shared.AppsApi(s)->store, hostServiceAccounts()));
     }},
    {"api/apps/v0", "deployEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       // Uses the services of the versioned deploy but gets its own struct of them. The struct is
       // moved into the factory because this lambda has no further use for it.
       HY_TRY_ASSIGN(apps::v1::DeployEndpointServices d, deployServices(s, "api/apps/v0 deployEndpoint"));
       return AnyFactory(apps::v0::NewDeployEndpointFactory(std::move(d)));
     }},
    {"api/variants", "createEndpoint", variantEndpoint(&variants::NewCreateFactory, "api/variants createEndpoint")},
    {"api/variants", "getEndpoint", variantEndpoint(&variants::NewGetFactory, "api/variants getEndpoint")},
    {"api/variants", "updateEndpoint", variantEndpoint(&variants::NewUpdateFactory, "api/variants updateEndpoint")},
    {"api/variants", "removeEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       HY_TRY_ASSIGN(variants::VariantServices services, variantServices(s, "api/variants removeEndpoint"));
       // The endpoint gets a function that makes removers and not one remover, since each is made
       // with the logger passed to that call. The store is captured as a copy of the pointer,
       // because the function lives on after this maker has returned.
       variants::VariantRemoverFactory removers = [store = s.cstore](std::shared_ptr<zqlog::Logger> logger) {
         // Each remover gets a new overrides manager in a shared pointer, so no state of that
         // object passes from one removal to the next.
         return reports::NewVariantRemover(
             store, std::make_shared<reports::OverridesManager>(reports::VariantOverridesManager()), std::move(logger));
       };
       return AnyFactory(variants::NewRemoveFactory(std::move(services), std::move(removers)));
     }},
    {"api/variants", "getVariantOverridesEndpoint",
     variantEndpoint(&variants::NewOverridesFactory, "api/variants getVariantOverridesEndpoint")},
    {"api/variants", "listRenderingsEndpoint",
     variantEndpoint(&variants::NewRenderingsFactory, "api/variants listRenderingsEndpoint")},
    {"api/variants", "listSchedulesEndpoint",
     variantEndpoint(&variants::NewSchedulesFactory, "api/variants listSchedulesEndpoint")},
    {"api/variants", "listSubscribersEndpoint",
     variantEndpoint(&variants::NewListSubscribersFactory, "api/variants listSubscribersEndpoint")},
    {"api/variants", "subscribeEndpoint", variantEndpoint(&variants::NewSubscribeFactory, "api/variants subscribeEndpoint")},
    {"api/variants", "unsubscribeEndpoint",
     variantEndpoint(&variants::NewUnsubscribeFactory, "api/variants unsubscribeEndpoint")},
    {"api/variants", "removeSubscriberEndpoint",
     variantEndpoint(&variants::NewRemoveSubscriberFactory, "api/variants removeSubscriberEndpoint")},
    {"api/variants", "senderEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/variants senderEndpoint";
       // Comes first because it also checks the store, which the recipients service below takes
       // without a test of its own. An absent store or checker is therefore named before the mail
       // services.
       HY_TRY_ASSIGN(variants::VariantServices services, variantServices(s, endpoint));
       if (!s.brandingService) return std::unexpected(missing("the branding service", endpoint));
       if (!s.msf) return std::unexpected(missing("the mail sender factory", endpoint));
       if (!s.provider) return std::unexpected(missing("the authentication provider", endpoint));
       // Filled by position: branding, mail sender factory, recipients service. The recipients
       // service is made for this endpoint alone and logs to a debug logger for its own region.
       variants::SenderServices senders{
           s.brandingService, s.msf,
           reports::recipients::NewService(zqlog::NewDebugLogger(logger::debug::Recipients), s.cstore, s.provider)};
       return AnyFactory(variants::NewSenderFactory(std::move(services), std::move(senders)));
     }},
    {"api/variants", "renderEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/variants renderEndpoint";
       HY_TRY_ASSIGN(variants::VariantServices services, variantServices(s, endpoint));
       variants::RenderServices renders;
       // Stored before it is known to be there; the renderRunner call on the next line is what
       // refuses a null task manager.
       renders.taskManager = s.taskManager;
       // traced is true and the tracer has this package's name, so these renders can be told from
       // those of api/content_render/v1, which passes another name.
       HY_TRY_ASSIGN(renders.runner, renderRunner(s, "halyard/api/variants", true, endpoint));
       // Has to stay below the variantServices call, which returns an error when Config() is null.
       // The flag is read once, so a later change of the setting does not reach an endpoint
       // already built.
       renders.viewerOnDemandReports = config::Config()->Applications.ViewerOnDemandReports;
       return AnyFactory(variants::NewRenderFactory(std::move(services), std::move(renders)));
     }},
    {"api/parameters", "getControlsEndpoint",
     parametersEndpoint(&parameters::NewGetControlsFactory, "api/parameters getControlsEndpoint")},
    {"api/parameters", "getEndpoint", parametersEndpoint(&parameters::NewGetFactory, "api/parameters getEndpoint")},
    {"api/parameters", "createEndpoint",
     parametersEndpoint(&parameters::NewCreateFactory, "api/parameters createEndpoint")},
    {"api/schedule_history/v1", "listEndpoint",
     contentEndpoint(&schedule_history::v1::NewListFactory, "api/schedule_history/v1 listEndpoint")},
    {"api/schedules", "CreateEndpoint", scheduleEndpoint(&schedules::NewCreateFactory, "api/schedules CreateEndpoint")},
    {"api/schedules", "GetEndpoint", scheduleEndpoint(&schedules::NewGetFactory, "api/schedules GetEndpoint")},
    {"api/schedules", "UpdateEndpoint", scheduleEndpoint(&schedules::NewUpdateFactory, "api/schedules UpdateEndpoint")},
    {"api/schedules", "DeleteEndpoint", scheduleEndpoint(&schedules::NewDeleteFactory, "api/schedules DeleteEndpoint")},
    {"api/schedules", "ListEndpoint", scheduleEndpoint(&schedules::NewListFactory, "api/schedules ListEndpoint")},
    {"api/content_render/v1", "renderEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/content_render/v1 renderEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
       content_render::v1::RenderServices renders;
       renders.store = s.cstore;
       renders.pc = s.permissions;
       // The two checks above do not cover the task manager; renderRunner does that just below,
       // before the factory is made.
       renders.taskManager = s.taskManager;
       HY_TRY_ASSIGN(renders.runner, renderRunner(s, "halyard/api/content_render/v1", true, endpoint));
       renders.viewerOnDemandReports = config::Config()->Applications.ViewerOnDemandReports;
       return AnyFactory(content_render::v1::NewRenderFactory(std::move(renders)));
     }},
    {"api/variants", "duplicateEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/variants duplicateEndpoint";
       HY_TRY_ASSIGN(variants::VariantServices services, variantServices(s, endpoint));
       // Can still fail after variantServices has passed: the directory copier needs the
       // start-up's run-as owners, which the other variant services do not include.
       HY_TRY_ASSIGN(auto directories, renderingDirectories(s, endpoint));
       // Relies on variantServices above having refused a null configuration. The value is a copy
       // made at set-up time and does not follow the setting.
       const bool viewerOnDemand = config::Config()->Applications.ViewerOnDemandReports;
       return AnyFactory(variants::NewDuplicateFactory(std::move(services), std::move(directories), viewerOnDemand));
     }},
    {"api/variants", "promoteEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/variants promoteEndpoint";
       HY_TRY_ASSIGN(variants::VariantServices services, variantServices(s, endpoint));
       // Makes a copier of its own in the same way as duplicateEndpoint, so promotion depends on
       // the run-as owners too. It takes no viewer setting.
       HY_TRY_ASSIGN(auto directories, renderingDirectories(s, endpoint));
       return AnyFactory(variants::NewPromoteFactory(std::move(services), std::move(directories)));
     }},
    {"api/bundles/v0", "GetBundleEndpoint",
     contentEndpoint(&bundles::v0::NewGetBundleEndpointFactory, "api/bundles/v0 GetBundleEndpoint")},
    {"api/bundles/v0", "DeleteBundlesEndpoint",
     contentEndpoint(&bundles::v0::NewDeleteBundlesEndpointFactory, "api/bundles/v0 DeleteBundlesEndpoint")},
    {"api/apps/v0", "setGitRepoEndpoint",
     contentEndpoint(&apps::v0::NewSetGitRepoEndpointFactory, "api/apps/v0 setGitRepoEndpoint")},
    {"api/apps/v0", "updateGitRepoEndpoint",
     contentEndpoint(&apps::v0::NewUpdateGitRepoEndpointFactory, "api/apps/v0 updateGitRepoEndpoint")},
    {"api/apps/v0", "UploadEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/apps/v0 UploadEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
       // Owners are not among the services checked above because ownersOf has an answer in either
       // case: the start-up's owners or ones that follow the current settings.
       return AnyFactory(apps::v0::NewUploadEndpointFactory(shared.AppsApi(s), ownersOf(s),
                                                            ::halyard::bundles::NewArchivistFactory()));
     }},
    {"api/apps/v1", "buildEndpoint", deployments(false)},
    {"api/apps/v1", "deployEndpoint", deployments(true)},
    {"api/tasks/v1", "getEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       if (!s.taskManager) return std::unexpected(missing("the task manager", "api/tasks/v1 getEndpoint"));
       // The miss reporter comes from shared, so running this maker again with the same
       // SharedObjects gives the endpoint the same reporter. The empty field after the lambda
       // passes over the method so that the row can state its blocking kind.
       return AnyFactory(tasks::v1::NewGetEndpointFactory(s.taskManager, shared.MissReporter()));
     },
     {},
     services::Blocking::kNever},
    // One endpoint type in two modes: push answers POST, pull answers PUT.
    {"api/users/v1", "createEndpoint", createUsers(users::v1::kCreatePush), "POST"},
    {"api/users/v1", "createEndpoint", createUsers(users::v1::kCreatePull), "PUT"},
    {"api/users/v1", "updateEndpoint", updateUsers},
    {"api/users/v1", "getEndpoint", storeEndpoint(&users::v1::NewGetFactory, "api/users/v1 getEndpoint")},
    {"api/users/v1", "currentUserEndpoint",
     storeEndpoint(&users::v1::NewCurrentUserFactory, "api/users/v1 currentUserEndpoint"), {},
     services::Blocking::kNever},
    {"api/users/v1", "lockEndpoint", storeEndpoint(&users::v1::NewLockFactory, "api/users/v1 lockEndpoint")},
    {"api/users/v1", "updatePreferencesEndpoint",
     storeEndpoint(&users::v1::NewUpdatePreferencesFactory, "api/users/v1 updatePreferencesEndpoint")},
    {"api/auditlogs", "newAuditLogsEndpoint",
     storeEndpoint(&auditlogs::NewAuditLogsFactory, "api/auditlogs newAuditLogsEndpoint")},
    {"api/auditlogs/v1", "getAuditActionsEndpoint",
     [](const RouteServices&, SharedObjects&) -> Result<AnyFactory> {
       // Uses no service, so this maker has no error to return and ignores both arguments.
       return AnyFactory(auditlogs::v1::NewGetAuditActionsFactory());
     }},
    {"api/auditlogs/v1", "searchEndpoint",
     searchEndpoint(&auditlogs::v1::NewSearchFactory, "api/auditlogs/v1 searchEndpoint")},
    {"api/users/v1", "listUsersEndpoint",
     storeEndpoint(&users::v1::NewListUsersFactory, "api/users/v1 listUsersEndpoint")},
    {"api/users/v1", "searchEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/users/v1 searchEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       // The provider is needed for this search, while listUsersEndpoint just above gets by with
       // the store alone.
       if (!s.provider) return std::unexpected(missing("the authentication provider", endpoint));
       return AnyFactory(users::v1::NewSearchFactory(s.cstore, s.provider));
     }},
    {"api/groups/v1", "SearchRemoteEndpoint",
     providerEndpoint(&groups::v1::NewSearchRemoteFactory, "api/groups/v1 SearchRemoteEndpoint")},
    {"api/groups/v1", "createPullGroupEndpoint",
     providerEndpoint(&groups::v1::NewCreatePullGroupFactory, "api/groups/v1 createPullGroupEndpoint")},
    {"api/groups/v1", "createPushEndpoint",
     providerEndpoint(&groups::v1::NewCreatePushFactory, "api/groups/v1 createPushEndpoint")},
    {"api/groups/v1", "GetEndpoint", providerEndpoint(&groups::v1::NewGetFactory, "api/groups/v1 GetEndpoint")},
    {"api/groups/v1", "patchEndpoint", providerEndpoint(&groups::v1::NewPatchFactory, "api/groups/v1 patchEndpoint")},
    {"api/groups/v1", "RemoveEndpoint",
     providerEndpoint(&groups::v1::NewRemoveFactory, "api/groups/v1 RemoveEndpoint")},
    {"api/groups/v1", "SearchEndpoint",
     providerEndpoint(&groups::v1::NewSearchFactory, "api/groups/v1 SearchEndpoint")},
    {"api/groups/v1", "updateEndpoint",
     providerEndpoint(&groups::v1::NewUpdateFactory, "api/groups/v1 updateEndpoint")},
    {"api/groups/v1experimental", "getOwnershipEndpoint",
     providerEndpoint(&groups::v1experimental::NewGetOwnershipFactory,
                      "api/groups/v1experimental getOwnershipEndpoint")},
    {"api/nameservice/users/v1", "getEndpoint",
     storeEndpoint(&nameservice::users::v1::NewGetFactory, "api/nameservice/users/v1 getEndpoint")},
    {"api/nameservice/users/v1", "getByUIDEndpoint",
     storeEndpoint(&nameservice::users::v1::NewGetByUIDFactory, "api/nameservice/users/v1 getByUIDEndpoint")},
    {"api/nameservice/groups/v1", "getEndpoint",
     storeEndpoint(&nameservice::groups::v1::NewGetFactory, "api/nameservice/groups/v1 getEndpoint")},
    {"api/nameservice/groups/v1", "getByGIDEndpoint",
     storeEndpoint(&nameservice::groups::v1::NewGetByGIDFactory, "api/nameservice/groups/v1 getByGIDEndpoint")},
    {"api/nameservice/supplementary-groups/v1", "getEndpoint",
     storeEndpoint(&nameservice::supplementary_groups::v1::NewGetFactory,
                   "api/nameservice/supplementary-groups/v1 getEndpoint")},
    {"api/rbacpermissions/v1", "listEndpoint",
     [](const RouteServices&, SharedObjects&) -> Result<AnyFactory> {
       // No service is involved, so there is no check and no endpoint name kept for an error.
       return AnyFactory(rbacpermissions::v1::NewListFactory());
     }},
    {"api/groups/v1", "MemberListEndpoint",
     providerEndpoint(&groups::v1::NewMemberListFactory, "api/groups/v1 MemberListEndpoint")},
    {"api/groups/v1", "MemberAddEndpoint",
     providerEndpoint(&groups::v1::NewMemberAddFactory, "api/groups/v1 MemberAddEndpoint")},
    {"api/groups/v1", "MemberRemoveEndpoint",
     providerEndpoint(&groups::v1::NewMemberRemoveFactory, "api/groups/v1 MemberRemoveEndpoint")},
    // One endpoint type on two paths: only /me/ide carries the numeric id.
    {"api/users/v0", "currentUserV0Endpoint", currentUser(users::v0::kMe), {}, services::Blocking::kMay, "/me"},
    {"api/users/v0", "currentUserV0Endpoint", currentUser(users::v0::kMeIde), {}, services::Blocking::kMay,
     "/me/ide"},
    {"api/users/v0", "inRestrictedAccessModeEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       // The provider is called right below and not merely handed on, so a null one would bring
       // down the set-up itself without this test.
       if (!s.provider) {
         return std::unexpected(missing("the authentication provider", "api/users/v0 inRestrictedAccessModeEndpoint"));
       }
       // The attributes are read once, here. The factory gets the two values and not the provider,
       // so answering a request needs no further call to it. In return, changed attributes show
       // only after the routes have been built again.
       auth::authcontext::ProviderAttributes attrs = s.provider->Attributes();
       return AnyFactory(users::v0::NewInRestrictedAccessFactory(attrs.WebSudoMode, attrs.WebSudoModeDuration));
     },
     {},
     services::Blocking::kNever},
    {"api/users/v0", "permissionsEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/users/v0 permissionsEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.provider) return std::unexpected(missing("the authentication provider", endpoint));
       // The checks are written out because userMailServices would also demand the mail sender
       // factory, which this endpoint does not use.
       if (!s.brandingService) return std::unexpected(missing("the branding service", endpoint));
       return AnyFactory(users::v0::NewPermissionsFactory(s.brandingService, s.cstore, s.provider));
     }},
    {"api/users/v0", "changePasswordEndpoint",
     storeEndpoint(&users::v0::NewChangePasswordFactory, "api/users/v0 changePasswordEndpoint")},
    {"api/users/v0", "resetPasswordEndpoint",
     accountMail(&users::v0::NewResetPasswordFactory, "api/users/v0 resetPasswordEndpoint")},
    {"api/users/v0", "resendEndpoint", accountMail(&users::v0::NewResendFactory, "api/users/v0 resendEndpoint")},
    {"api/bootstrap", "bootstrapEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       // The store is the only service taken from RouteServices; the parser and the user provider
       // are made on the spot.
       if (!s.cstore) return std::unexpected(missing("the store", "api/bootstrap bootstrapEndpoint"));
       // The secret as resolved at start-up; the route exists only when
       // bootstrapping was on then.
       auto cfg = config::Config();
       auth::jwt::SymmetricKey secret = cfg ? cfg->JWTSecretKey() : auth::jwt::SymmetricKey{};
       return AnyFactory(bootstrap::NewBootstrapEndpointFactory(s.cstore, bootstrap::NewBootstrapParser(secret),
                                                                bootstrap::NewUserProvider()));
     }},
    {"api/tokens", "CreateEndpoint", storeEndpoint(&tokens::NewCreateEndpointFactory, "api/tokens CreateEndpoint")},
    {"api/tokens", "ActivateEndpoint",
     storeEndpoint(&tokens::NewActivateEndpointFactory, "api/tokens ActivateEndpoint")},
    {"api/privileges", "requestEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       // Tests the authentication provider too, although the factory takes only branding, store,
       // mail and the throttle.
       HY_TRY(userMailServices(s, "api/privileges requestEndpoint"));
       // One throttle for the service's life: a restart forgets it.
       auto throttling = std::make_shared<privileges::ThrottlingState>(std::chrono::hours(24));
       return AnyFactory(privileges::NewRequestEndpointFactory(s.brandingService, s.cstore, s.msf, throttling));
     }},
    {"api/keys/v1", "listEndpoint", storeEndpoint(&keys::v1::NewListEndpointFactory, "api/keys/v1 listEndpoint")},
    {"api/keys/v1", "createEndpoint", storeEndpoint(&keys::v1::NewCreateEndpointFactory, "api/keys/v1 createEndpoint")},
    {"api/keys/v1", "getEndpoint", storeEndpoint(&keys::v1::NewGetEndpointFactory, "api/keys/v1 getEndpoint")},
    {"api/keys/v1", "deleteEndpoint", storeEndpoint(&keys::v1::NewDeleteEndpointFactory, "api/keys/v1 deleteEndpoint")},
    {"api/keys/v0", "ListEndpoint", storeEndpoint(&keys::v0::NewListEndpointFactory, "api/keys/v0 ListEndpoint")},
    {"api/keys/v0", "CreateEndpoint", storeEndpoint(&keys::v0::NewCreateEndpointFactory, "api/keys/v0 CreateEndpoint")},
    {"api/jobs/v1", "listEndpoint", contentEndpoint(&jobs::v1::NewListFactory, "api/jobs/v1 listEndpoint")},
    {"api/jobs/v1", "getEndpoint", contentEndpoint(&jobs::v1::NewGetFactory, "api/jobs/v1 getEndpoint")},
    {"api/jobs/v1", "killJobEndpoint", contentEndpoint(&jobs::v1::NewKillJobFactory, "api/jobs/v1 killJobEndpoint")},
    {"api/jobs/v1", "errorEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       HY_TRY(jobFilesServices(s, "api/jobs/v1 errorEndpoint"));
       // The parser is passed as a function and not as an object, so the endpoint can make parsers
       // as it needs them. This extra argument is why jobFilesEndpoint does not fit.
       return AnyFactory(jobs::v1::NewErrorFactory(s.cstore, s.permissions, s.jobManager, &logparser::NewParser));
     }},
    {"api/jobs/v1", "logEndpoint", jobFilesEndpoint(&jobs::v1::NewLogFactory, "api/jobs/v1 logEndpoint")},
    {"api/jobs/v1", "downloadEndpoint",
     jobFilesEndpoint(&jobs::v1::NewDownloadFactory, "api/jobs/v1 downloadEndpoint")},
    {"api/jobs/v1", "tailEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       HY_TRY(jobFilesServices(s, "api/jobs/v1 tailEndpoint"));
       // Takes the same three services as the log and download endpoints, after the same check.
       return AnyFactory(jobs::v1::NewTailFactory(s.cstore, s.permissions, s.jobManager));
     }},
    {"api/jobs/v1", "metricsEndpoint", jobFilesEndpoint(&jobs::v1::NewMetricsFactory, "api/jobs/v1 metricsEndpoint")},
    {"api/jobs/v1", "tracesEndpoint", jobFilesEndpoint(&jobs::v1::NewTracesFactory, "api/jobs/v1 tracesEndpoint")},
    {"api/jobs/v1", "summaryEndpoint", storeEndpoint(&jobs::v1::NewSummaryFactory, "api/jobs/v1 summaryEndpoint")},
    {"api/keys/v0", "RemoveEndpoint", storeEndpoint(&keys::v0::NewRemoveEndpointFactory, "api/keys/v0 RemoveEndpoint")},
    {"api/bundles/v1", "listEndpoint",
     contentEndpoint(&bundles::v1::NewListEndpointFactory, "api/bundles/v1 listEndpoint")},
    {"api/bundles/v1", "getEndpoint", contentEndpoint(&bundles::v1::NewGetEndpointFactory, "api/bundles/v1 getEndpoint")},
    {"api/bundles/v1", "deleteEndpoint",
     contentEndpoint(&bundles::v1::NewDeleteEndpointFactory, "api/bundles/v1 deleteEndpoint")},
    {"api/bundles/v1", "downloadEndpoint",
     contentEndpoint(&bundles::v1::NewDownloadEndpointFactory, "api/bundles/v1 downloadEndpoint")},
    {"api/apps/v1", "createEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       if (!s.cstore) return std::unexpected(missing("the store", "api/apps/v1 createEndpoint"));
       // Takes the store straight from s, without the AppsApi that the v0 create endpoint goes
       // through. The account manager is a new one, made in the same way for both.
       return AnyFactory(apps::v1::NewCreateEndpointFactory(s.cstore, hostServiceAccounts()));
     }},
    {"api/bundles/v1", "uploadEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/bundles/v1 uploadEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
       auto owners = ::halyard::apps::runas::NewOwnersService([] { return config::Config(); });
       return AnyFactory(bundles::v1::NewUploadEndpointFactory(s.cstore, s.permissions, std::move(owners),
                                                               ::halyard::bundles::NewArchivistFactory()));
     }},
    {"api/apps/v1", "getRepositoryEndpoint",
     contentEndpoint(&apps::v1::NewGetRepositoryEndpointFactory, "api/apps/v1 getRepositoryEndpoint")},
    {"api/apps/v1", "putRepositoryEndpoint",
     repositoryEndpoint(&apps::v1::NewPutRepositoryEndpointFactory, "api/apps/v1 putRepositoryEndpoint")},
    {"api/apps/v1", "patchRepositoryEndpoint",
     repositoryEndpoint(&apps::v1::NewPatchRepositoryEndpointFactory, "api/apps/v1 patchRepositoryEndpoint")},
    {"api/apps/v1", "deleteRepositoryEndpoint",
     contentEndpoint(&apps::v1::NewDeleteRepositoryEndpointFactory, "api/apps/v1 deleteRepositoryEndpoint")},
    {"api/apps/v1", "bundleRepositoryEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/apps/v1 bundleRepositoryEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
       if (!s.taskManager) return std::unexpected(missing("the task manager", endpoint));
       // Read once into a constant, so the test on the next line and the value given to the
       // factory cannot disagree.
       const bool available = switchOn(s, "Git.Available");
       // The bundler is demanded only if Git is available. Switch on and no bundler: error. Switch
       // off and no bundler: the endpoint is set up with a null bundler and available = false, so
       // it must look at the flag before using the pointer.
       if (available && !s.gitBundler) return std::unexpected(missing("the git bundler", endpoint));
       return AnyFactory(apps::v1::NewBundleRepositoryEndpointFactory(s.cstore, s.permissions, s.taskManager,
                                                                      s.gitBundler, available));
     }},
    {"api/repo", "getGitRepoAccountEndpoint",
     [](const RouteServices&, SharedObjects&) -> Result<AnyFactory> { return AnyFactory(repo::NewAccountFactory()); }},
    {"api/repo", "listGitRepoBranchesEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/repo listGitRepoBranchesEndpoint";
       if (!s.taskManager) return std::unexpected(missing("the task manager", endpoint));
       // Required whatever Git.Available says, unlike in bundleRepositoryEndpoint, as this factory
       // gets no flag that would tell it of an absent bundler.
       if (!s.gitBundler) return std::unexpected(missing("the git bundler", endpoint));
       return AnyFactory(repo::NewBranchesFactory(s.taskManager, s.gitBundler));
     }},
    {"api/repo", "listGitRepoBranchManifestDirsEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/repo listGitRepoBranchManifestDirsEndpoint";
       if (!s.taskManager) return std::unexpected(missing("the task manager", endpoint));
       if (!s.gitBundler) return std::unexpected(missing("the git bundler", endpoint));
       // Needs the same two services as the branch listing, but also hands over a time limit,
       // kFetchTimeout, from its own package.
       return AnyFactory(repo::NewManifestDirsFactory(s.taskManager, s.gitBundler, repo::kFetchTimeout));
     }},
    {"api/environments/v1", "createEnvironmentEndpoint",
     storeEndpoint(&environments::v1::NewCreateEnvironmentFactory, "api/environments/v1 createEnvironmentEndpoint")},
    {"api/environments/v1", "listEnvironmentsEndpoint",
     storeEndpoint(&environments::v1::NewListEnvironmentsFactory, "api/environments/v1 listEnvironmentsEndpoint")},
    {"api/environments/v1", "getEnvironmentEndpoint",
     storeEndpoint(&environments::v1::NewGetEnvironmentFactory, "api/environments/v1 getEnvironmentEndpoint")},
    {"api/environments/v1", "updateEnvironmentEndpoint",
     storeEndpoint(&environments::v1::NewUpdateEnvironmentFactory, "api/environments/v1 updateEnvironmentEndpoint")},
    {"api/environments/v1", "deleteEnvironmentEndpoint",
     storeEndpoint(&environments::v1::NewDeleteEnvironmentFactory, "api/environments/v1 deleteEnvironmentEndpoint")},
    {"api/environment_permissions/v1", "listEnvironmentPermissionsEndpoint",
     storeEndpoint(&environment_permissions::v1::NewListFactory,
                   "api/environment_permissions/v1 listEnvironmentPermissionsEndpoint")},
    {"api/environment_permissions/v1", "createEnvironmentPermissionsEndpoint",
     storeEndpoint(&environment_permissions::v1::NewCreateFactory,
                   "api/environment_permissions/v1 createEnvironmentPermissionsEndpoint")},
    {"api/environment_permissions/v1", "getEnvironmentPermissionEndpoint",
     storeEndpoint(&environment_permissions::v1::NewGetFactory,
                   "api/environment_permissions/v1 getEnvironmentPermissionEndpoint")},
    {"api/environment_permissions/v1", "deleteEnvironmentPermissionsEndpoint",
     storeEndpoint(&environment_permissions::v1::NewDeleteFactory,
                   "api/environment_permissions/v1 deleteEnvironmentPermissionsEndpoint")},
    {"api/apps/v1", "getLockfileEndpoint",
     contentEndpoint(&apps::v1::NewGetLockfileEndpointFactory, "api/apps/v1 getLockfileEndpoint")},
    {"api/apps/v1", "getPackagesEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/apps/v1 getPackagesEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
       // The store is used twice, by the endpoint and by its migrator. This migrator is separate
       // from the ones in deployServices but is made by the same function, so it has the same
       // environment directory as long as the configuration gives the same path.
       return AnyFactory(apps::v1::NewGetPackagesEndpointFactory(s.cstore, s.permissions, packageMigrator(s.cstore)));
     }},
    {"api/apps/v1", "searchEndpoint",
     searchEndpoint(&apps::v1::NewSearchEndpointFactory, "api/apps/v1 searchEndpoint")},
    {"api/apps/v1", "variantsSearchEndpoint",
     searchEndpoint(&apps::v1::NewVariantsSearchEndpointFactory, "api/apps/v1 variantsSearchEndpoint")},
    {"api/apps/v1", "updateEndpoint", updateContent},
    {"api/apps/v1", "deleteEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/apps/v1 deleteEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
       // Copied into a local so that the callback holds its own reference to the registry and does
       // not depend on s after the maker has returned.
       std::shared_ptr<worker::Registry> registry = s.registry;
       // The endpoint gets a callback to stop an item's workers and not the registry itself.
       // Without a registry the callback does nothing, so deletion can be set up without workers.
       // The terminator from processesOf is not used here.
       return AnyFactory(apps::v1::NewDeleteFactory(s.cstore, s.permissions, [registry](int64_t appId) {
         if (registry) registry->StopForApp(appId);
       }));
     }},
    {"api/content_permissions/v1", "listEndpoint",
     contentEndpoint(&content_permissions::v1::NewListFactory, "api/content_permissions/v1 listEndpoint")},
    {"api/content_permissions/v1", "createEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       // Creating a permission may send mail, so it needs branding and mail services. The other
       // four endpoints of this package go through contentEndpoint and can be set up without them.
       HY_TRY(sharingServices(s, "api/content_permissions/v1 createEndpoint"));
       // The notifier is the one the principal endpoints of api/apps/v0 use, provided their makers
       // ran with the same SharedObjects.
       return AnyFactory(content_permissions::v1::NewCreateFactory(s.cstore, s.permissions, shared.SharingNotifier(s)));
     }},
    {"api/content_permissions/v1", "getEndpoint",
     contentEndpoint(&content_permissions::v1::NewGetFactory, "api/content_permissions/v1 getEndpoint")},
    {"api/content_permissions/v1", "updateEndpoint",
     contentEndpoint(&content_permissions::v1::NewUpdateFactory, "api/content_permissions/v1 updateEndpoint")},
    {"api/content_permissions/v1", "deleteEndpoint",
     contentEndpoint(&content_permissions::v1::NewDeleteFactory, "api/content_permissions/v1 deleteEndpoint")},
    {"api/content_permissions/v0", "createPermissionRequestEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       // Also demands the permission checker, although the factory takes only the store and the
       // notifier.
       HY_TRY(sharingServices(s, "api/content_permissions/v0 createPermissionRequestEndpoint"));
       return AnyFactory(content_permissions::v0::NewCreatePermissionRequestFactory(s.cstore, shared.SharingNotifier(s)));
     }},
    {"api/content_permissions/v0", "getPermissionRequestEndpoint",
     storeEndpoint(&content_permissions::v0::NewGetPermissionRequestFactory,
                   "api/content_permissions/v0 getPermissionRequestEndpoint")},
    {"api/bookmarks/v1", "getEndpoint", contentEndpoint(&bookmarks::v1::NewGetFactory, "api/bookmarks/v1 getEndpoint")},
    {"api/bookmarks/v1", "createEndpoint",
     contentEndpoint(&bookmarks::v1::NewCreateFactory, "api/bookmarks/v1 createEndpoint")},
    {"api/bookmarks/v1", "deleteEndpoint",
     contentEndpoint(&bookmarks::v1::NewDeleteFactory, "api/bookmarks/v1 deleteEndpoint")},
    {"api/shares/v1", "getEndpoint", contentEndpoint(&shares::v1::NewGetFactory, "api/shares/v1 getEndpoint")},
    {"api/shares/v1", "createEndpoint", contentEndpoint(&shares::v1::NewCreateFactory, "api/shares/v1 createEndpoint")},
    {"api/shares/v1", "deleteEndpoint", contentEndpoint(&shares::v1::NewDeleteFactory, "api/shares/v1 deleteEndpoint")},
    {"api/oauth/credentials/v1", "credentialsEndpoint",
     contentEndpoint(&oauth::credentials::v1::NewCredentialsFactory, "api/oauth/credentials/v1 credentialsEndpoint")},
    {"api/oauth/credentials/v1", "verifyServiceAccountIntegrationEndpoint",
     storeEndpoint(&oauth::credentials::v1::NewVerifyFactory,
                   "api/oauth/credentials/v1 verifyServiceAccountIntegrationEndpoint")},
    {"api/oauth/sessions/v1", "listEndpoint", storeEndpoint(&oauth::sessions::v1::NewListFactory, "api/oauth/sessions/v1 listEndpoint")},
    {"api/oauth/sessions/v1", "getEndpoint", storeEndpoint(&oauth::sessions::v1::NewGetFactory, "api/oauth/sessions/v1 getEndpoint")},
    {"api/oauth/sessions/v1", "deleteEndpoint",
     storeEndpoint(&oauth::sessions::v1::NewDeleteFactory, "api/oauth/sessions/v1 deleteEndpoint")},
    {"api/oauth/templates/v1", "listEndpoint", templatesEndpoint(&oauth::templates::v1::NewListFactory)},
    {"api/oauth/templates/v1", "getEndpoint", templatesEndpoint(&oauth::templates::v1::NewGetFactory)},
    {"api/oauth/associations/v1", "putEndpoint",
     associationsEndpoint(&oauth::associations::v1::NewPutFactory, "api/oauth/associations/v1 putEndpoint")},
    {"api/oauth/associations/v1", "listByAppEndpoint",
     associationsEndpoint(&oauth::associations::v1::NewListByAppFactory, "api/oauth/associations/v1 listByAppEndpoint")},
    {"api/oauth/associations/v1", "listByIntegrationEndpoint",
     integrationsEndpoint(&oauth::associations::v1::NewListByIntegrationFactory,
                          "api/oauth/associations/v1 listByIntegrationEndpoint")},
    {"api/oauth/integrations/v1", "createEndpoint",
     integrationsEndpoint(&oauth::integrations::v1::NewCreateFactory, "api/oauth/integrations/v1 createEndpoint")},
    {"api/oauth/integrations/v1", "listEndpoint",
     integrationsEndpoint(&oauth::integrations::v1::NewListFactory, "api/oauth/integrations/v1 listEndpoint")},
    {"api/oauth/integrations/v1", "getEndpoint",
     integrationsEndpoint(&oauth::integrations::v1::NewGetFactory, "api/oauth/integrations/v1 getEndpoint")},
    {"api/oauth/integrations/v1", "updateEndpoint",
     integrationsEndpoint(&oauth::integrations::v1::NewUpdateFactory, "api/oauth/integrations/v1 updateEndpoint")},
    {"api/oauth/integrations/v1", "deleteIntegrationEndpoint",
     storeEndpoint(&oauth::integrations::v1::NewDeleteFactory, "api/oauth/integrations/v1 deleteIntegrationEndpoint")},
    {"api/vanities/v1", "listEndpoint", storeEndpoint(&vanities::v1::NewListFactory, "api/vanities/v1 listEndpoint")},
    {"api/vanities/v1", "getEndpoint", contentEndpoint(&vanities::v1::NewGetFactory, "api/vanities/v1 getEndpoint")},
    {"api/vanities/v1", "setEndpoint", contentEndpoint(&vanities::v1::NewSetFactory, "api/vanities/v1 setEndpoint")},
    {"api/vanities/v1", "deleteEndpoint",
     contentEndpoint(&vanities::v1::NewDeleteFactory, "api/vanities/v1 deleteEndpoint")},
    {"api/tags/v1", "listEndpoint", storeEndpoint(&tags::v1::NewListFactory, "api/tags/v1 listEndpoint")},
    {"api/tags/v1", "createEndpoint", storeEndpoint(&tags::v1::NewCreateFactory, "api/tags/v1 createEndpoint")},
    {"api/tags/v1", "getEndpoint", storeEndpoint(&tags::v1::NewGetFactory, "api/tags/v1 getEndpoint")},
    {"api/tags/v1", "deleteEndpoint", storeEndpoint(&tags::v1::NewDeleteFactory, "api/tags/v1 deleteEndpoint")},
    {"api/tags/v1", "updateEndpoint", storeEndpoint(&tags::v1::NewUpdateFactory, "api/tags/v1 updateEndpoint")},
    {"api/tags/v1", "contentListEndpoint",
     contentEndpoint(&tags::v1::NewContentListFactory, "api/tags/v1 contentListEndpoint")},
    {"api/tags/v1", "addEndpoint", contentEndpoint(&tags::v1::NewAddFactory, "api/tags/v1 addEndpoint")},
    {"api/tags/v1", "removeEndpoint", contentEndpoint(&tags::v1::NewRemoveFactory, "api/tags/v1 removeEndpoint")},
    {"api/tags/v1", "contentEndpoint", contentEndpoint(&tags::v1::NewContentFactory, "api/tags/v1 contentEndpoint")},
    {"api/apps/v1", "putThumbnailEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/apps/v1 putThumbnailEndpoint";
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.permissions) return std::unexpected(missing("the permission checker", endpoint));
       // The limit as it is when the routes are built.
       auto cfg = config::Config();
       // Same setting and same result of 0 without a configuration as for the v0 image endpoint.
       // Both uploads therefore have one limit if their makers ran under the same settings.
       const int64_t maxSize = cfg ? cfg->Applications.MaxAppImageSize.Get() : 0;
       return AnyFactory(apps::v1::NewPutThumbnailFactory(s.cstore, s.permissions, maxSize));
     }},
    {"api/apps/v1", "deleteThumbnailEndpoint",
     contentEndpoint(&apps::v1::NewDeleteThumbnailFactory, "api/apps/v1 deleteThumbnailEndpoint")},
    {"api/apps/v1", "getEnvironmentEndpoint",
     contentEndpoint(&apps::v1::NewGetEnvironmentEndpointFactory, "api/apps/v1 getEnvironmentEndpoint")},
    // PATCH merges, PUT replaces.
    {"api/apps/v1", "updateEnvironmentEndpoint", updateEnvironment(false), "PATCH"},
    {"api/apps/v1", "updateEnvironmentEndpoint", updateEnvironment(true), "PUT"},
    {"api/apps/v1", "getEndpoint", contentEndpoint(&apps::v1::NewGetEndpointFactory, "api/apps/v1 getEndpoint")},
    // One endpoint type on two routes: the legacy one lists failing content.
    {"api/apps/v1", "listEndpoint", contentList(false), {}, services::Blocking::kMay, {}, RouteGroup::kVersioned},
    {"api/apps/v1", "listEndpoint", contentList(true), {}, services::Blocking::kMay, {}, RouteGroup::kLegacy},
    {"api/serversettings", "ServerSettingsEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       // Covers exactly the four services that the factory takes.
       HY_TRY(userMailServices(s, "api/serversettings ServerSettingsEndpoint"));
       return AnyFactory(serversettings::NewServerSettingsFactory(s.brandingService, s.cstore, s.provider, s.msf));
     }},
    {"api/serversettings", "ApplicationSettingsEndpoint",
     [](const RouteServices&, SharedObjects&) -> Result<AnyFactory> {
       // Nothing is handed in, so this endpoint can be set up even when every service is absent.
       // The scheduler and mail settings endpoints are made in the same way.
       return AnyFactory(serversettings::NewApplicationSettingsFactory());
     }},
    {"api/serversettings", "SchedulerSettingsEndpoint",
     [](const RouteServices&, SharedObjects&) -> Result<AnyFactory> {
       return AnyFactory(serversettings::NewSchedulerSettingsFactory());
     }},
    {"api/feature_usage", "listEndpoint",
     storeEndpoint(&feature_usage::NewListFactory, "api/feature_usage listEndpoint")},
    {"api/feature_usage", "markEndpoint",
     storeEndpoint(&feature_usage::NewMarkFactory, "api/feature_usage markEndpoint")},
    {"api/system", "getDocumentationEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       if (!s.cstore) return std::unexpected(missing("the store", "api/system getDocumentationEndpoint"));
       // Reading goes through a documentation store wrapped around the main one, so storeEndpoint
       // does not fit. The set and delete endpoints take the main store itself.
       return AnyFactory(system::NewGetDocumentationFactory(store::NewCustomDocumentationStore(s.cstore)));
     }},
    {"api/system", "setDocumentationEndpoint",
     storeEndpoint(&system::NewSetDocumentationFactory, "api/system setDocumentationEndpoint")},
    {"api/system", "deleteDocumentationEndpoint",
     storeEndpoint(&system::NewDeleteDocumentationFactory, "api/system deleteDocumentationEndpoint")},
    {"api/examples", "listExamplesEndpoint",
     [](const RouteServices& s, SharedObjects& shared) -> Result<AnyFactory> {
       // Only the listing needs branding. The zip and thumbnail endpoints of this package take the
       // example store alone and have no check.
       if (!s.brandingService) {
         return std::unexpected(missing("the branding service", "api/examples listExamplesEndpoint"));
       }
       return AnyFactory(examples::NewListExamplesFactory(s.brandingService, shared.Examples()));
     }},
    {"api/examples", "getZipEndpoint",
     [](const RouteServices&, SharedObjects& shared) -> Result<AnyFactory> {
       // Examples() needs nothing from RouteServices and makes its store on first use, so it does
       // not matter which of the three example endpoints is built first.
       return AnyFactory(examples::NewZipFactory(shared.Examples()));
     }},
    {"api/examples", "getThumbnailEndpoint",
     [](const RouteServices&, SharedObjects& shared) -> Result<AnyFactory> {
       // Gets the example store already made for the listing or the zip endpoint, if one of those
       // makers ran before with this SharedObjects.
       return AnyFactory(examples::NewThumbnailFactory(shared.Examples()));
     }},
    {"api/packages/v1", "listEndpoint", storeEndpoint(&packages::v1::NewListFactory, "api/packages/v1 listEndpoint")},
    {"api/timezones", "getEndpoint",
     [](const RouteServices&, SharedObjects&) -> Result<AnyFactory> {
       // The clock is passed as a function, so Locations can ask for the time whenever it needs
       // it. A time point passed here would stay at the moment of set-up.
       return AnyFactory(timezones::NewGetFactory(std::make_shared<timezones::Locations>(
           std::string(timezones::kZoneInfoDir), [] { return std::chrono::system_clock::now(); })));
     }},
    {"api/system/caches/runtime/v1", "listCachesEndpoint",
     [](const RouteServices&, SharedObjects&) -> Result<AnyFactory> {
       auto cfg = config::Config();
       if (!cfg) return std::unexpected(missing("the configuration", "api/system/caches/runtime/v1 listCachesEndpoint"));
       // Both values are taken from the configuration held when the maker runs. Cache management
       // being switched off is not an error: the flag goes to the endpoint, whose route exists
       // either way.
       return AnyFactory(
           system::caches::runtime::v1::NewListFactory(cfg->Server.AllowRuntimeCacheManagement, cfg->Server.DataDir));
     }},
    {"api/system/caches/runtime/v1", "deleteCachesEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/system/caches/runtime/v1 deleteCachesEndpoint";
       auto cfg = config::Config();
       // The configuration is tested ahead of the services, so it is the one named if several are
       // absent.
       if (!cfg) return std::unexpected(missing("the configuration", endpoint));
       if (!s.cstore) return std::unexpected(missing("the store", endpoint));
       if (!s.taskManager) return std::unexpected(missing("the task manager", endpoint));
       // Gets the same management flag as the listing but no data directory; it takes the store
       // and the task manager instead.
       return AnyFactory(system::caches::runtime::v1::NewDeleteFactory(cfg->Server.AllowRuntimeCacheManagement,
                                                                        s.cstore, s.taskManager));
     }},
    {"api/instrumentation", "contentHitsEndpoint", usageEndpoint(&instrumentation::NewContentHitsFactory)},
    {"api/instrumentation", "resourceHitsEndpoint", usageEndpoint(&instrumentation::NewResourceHitsFactory)},
    {"api/instrumentation", "briscaAppUsageEndpoint", usageEndpoint(&instrumentation::NewBriscaUsageFactory)},
    {"api/metrics", "deployMetricsEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       // The instrumentation store goes in unchecked, as in usageEndpoint, and may be null. The
       // main store is not needed, so this maker returns no error of its own.
       return AnyFactory(metrics::NewDeployMetricsFactory(s.istore));
     }},
    {"api/metrics", "procsEndpoint", storeEndpoint(&metrics::NewProcsFactory, "api/metrics procsEndpoint")},
    {"api/queue", "ListEndpoint", storeEndpoint(&queue::NewListFactory, "api/queue ListEndpoint")},
    {"api/queue", "RemoveEndpoint", storeEndpoint(&queue::NewRemoveFactory, "api/queue RemoveEndpoint")},
    {"api/queue/v1", "getEndpoint", storeEndpoint(&queue::v1::NewGetFactory, "api/queue/v1 getEndpoint")},
    {"api/system/checks", "listEndpoint", storeEndpoint(&system::checks::NewListFactory, "api/system/checks listEndpoint")},
    {"api/system/checks", "createEndpoint",
     storeEndpoint(&system::checks::NewCreateFactory, "api/system/checks createEndpoint")},
    {"api/system/checks", "getEndpoint", checksGet(false), {}, services::Blocking::kMay, "/system/checks/:id"},
    {"api/system/checks", "getEndpoint", checksGet(true), {}, services::Blocking::kMay, "/system/checks/:id/results"},
    {"api/system/checks", "deleteEndpoint",
     storeEndpoint(&system::checks::NewDeleteFactory, "api/system/checks deleteEndpoint")},
    {"api/system/diagnostics/v1", "downloadEndpoint",
     [](const RouteServices&, SharedObjects&) -> Result<AnyFactory> {
       // Takes neither services nor configuration from here, so the maker has nothing to check.
       return AnyFactory(system::diagnostics::v1::NewDownloadFactory());
     }},
    {"api/system/servicetoken/v1", "createEndpoint",
     storeEndpoint(&system::servicetoken::v1::NewCreateFactory, "api/system/servicetoken/v1 createEndpoint")},
    {"api/system/servicetoken/v1", "listEndpoint",
     storeEndpoint(&system::servicetoken::v1::NewListFactory, "api/system/servicetoken/v1 listEndpoint")},
    {"api/system/servicetoken/v1", "deleteEndpoint",
     storeEndpoint(&system::servicetoken::v1::NewDeleteFactory, "api/system/servicetoken/v1 deleteEndpoint")},
    {"api/system/servicetoken/v1", "scopesEndpoint",
     [](const RouteServices&, SharedObjects&) -> Result<AnyFactory> {
       // Unlike the create, list and delete endpoints of this package, the scopes do not need the
       // store.
       return AnyFactory(system::servicetoken::v1::NewScopesFactory());
     }},
    {"api/system/offhost/v1", "listServiceAccountsEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       // Handed on as the start-up gave it, without a check. This is not the empty manager of
       // hostServiceAccounts, which content creation and updates use.
       return AnyFactory(system::offhost::v1::NewListServiceAccountsFactory(s.serviceAccounts));
     }},
    {"api/system/hosts", "listEndpoint",
     storeEndpoint(&system::hosts::NewListFactory, "api/system/hosts listEndpoint")},
    {"api/serversettings", "GetMailSettingsEndpoint",
     [](const RouteServices&, SharedObjects&) -> Result<AnyFactory> {
       return AnyFactory(serversettings::NewMailSettingsFactory());
     }},
    {"api/serversettings", "testMailEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       constexpr std::string_view endpoint = "api/serversettings testMailEndpoint";
       // Tests just the two services it uses; userMailServices would also demand the store and the
       // provider, which a test mail does not need here.
       if (!s.brandingService) return std::unexpected(missing("the branding service", endpoint));
       if (!s.msf) return std::unexpected(missing("the mail sender factory", endpoint));
       return AnyFactory(serversettings::NewTestMailFactory(s.brandingService, s.msf));
     }},
    {"api/serversettings", "rInfoEndpoint", runtimeInfo(serversettings::Runtime::kR)},
    {"api/serversettings", "pyInfoEndpoint", runtimeInfo(serversettings::Runtime::kPython)},
    {"api/serversettings", "scrivelInfoEndpoint", runtimeInfo(serversettings::Runtime::kScrivel)},
    {"api/serversettings", "tensorflowInfoEndpoint", runtimeInfo(serversettings::Runtime::kTensorFlow)},
    {"api/serversettings", "PublicSettingsEndpoint",
     [](const RouteServices& s, SharedObjects&) -> Result<AnyFactory> {
       HY_TRY(userMailServices(s, "api/serversettings PublicSettingsEndpoint"));
       // The provider comes before the store in this call, the reverse of ServerSettingsEndpoint,
       // though the four services are the same.
       return AnyFactory(serversettings::NewPublicSettingsFactory(s.brandingService, s.provider, s.cstore, s.msf));
     }},
};

}  // namespace

// The store counts only on the first call; later calls return the engine already kept and ignore
// their argument, so all callers have to pass the same store. There is no lock here, so makers
// that share one SharedObjects have to run one after another.
std::shared_ptr<search::Engine> SharedObjects::SearchEngine(std::shared_ptr<store::Store> store) {
  if (!searchEngine_) searchEngine_ = search::New(std::move(store));
  return searchEngine_;
}

// Built from the RouteServices of the first call; s is ignored from then on. Nothing is tested
// here, so a maker has to check the pointers its endpoint needs before it calls.
std::shared_ptr<const apps::v0::AppsApi> SharedObjects::AppsApi(const RouteServices& s) {
  if (!appsApi_) {
    // The fields are filled by position: job manager, store, permission checker, registry, app
    // specs. The object is const, so the endpoints that share it cannot set its fields through
    // this pointer.
    appsApi_ = std::make_shared<const apps::v0::AppsApi>(
        apps::v0::AppsApi{s.jobManager, s.cstore, s.permissions, s.registry, s.appSpecs});
  }
  return appsApi_;
}

// Four endpoints share the result: adding a group or a user principal, creating a content
// permission and requesting one. Each runs sharingServices first, because branding, store and mail
// go into the notifier untested.
std::shared_ptr<sharing::ContentSharingNotifier> SharedObjects::SharingNotifier(const RouteServices& services) {
  if (!sharingNotifier_) {
    // Runs once for each SharedObjects; the services passed on later calls have no effect on the
    // notifier already made.
    sharingNotifier_ = sharing::NewContentSharingNotifier(services.brandingService, services.cstore, services.msf);
  }
  return sharingNotifier_;
}

// The type is written with a leading :: because a bare examples in this namespace is the endpoint
// package that has NewZipFactory, not the one with the store.
std::shared_ptr<const ::halyard::examples::Store> SharedObjects::Examples() {
  // Made on first demand, so a SharedObjects whose example endpoints are not built never opens the
  // default store through this method.
  if (!examples_) examples_ = ::halyard::examples::NewDefaultStore();
  return examples_;
}

// Only the task endpoint asks for this. Keeping the reporter here and not in the lambda lets
// repeated runs of that maker share one.
std::shared_ptr<tasks::v1::MissReporter> SharedObjects::MissReporter() {
  if (!missReporter_) missReporter_ = tasks::v1::NewDefaultMissReporter();
  return missReporter_;
}

// Returns a view and not a copy. The table lives until the program ends, so the span stays valid,
// but it must not be asked for from another file's static initialisation, when the rows may not
// have been filled yet.
std::span<const EndpointMaker> EndpointList() { return kEndpoints; }

}  // namespace halyard::api::router
