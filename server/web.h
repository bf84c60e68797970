// The web layer's start-up: the front handler with its filters and services
// in their fixed order, the web tasks between them, then the listeners.
// The entry point runs StartWeb in a task of its own, after everything else.
#pragma once

#include <memory>

#include "util/context.h"
#include "util/sync.h"
#include "zqlog/logger.h"

namespace halyard::store {
class Store;
class InstrumentationStore;
}  // namespace halyard::store
namespace halyard::metrics::events {
class Multiplexer;
class EmitCloser;
class ChannelEmitterFactory;
}  // namespace halyard::metrics::events
namespace halyard::mailsender {
class MailSenderFactory;
}
namespace halyard::apps::runas {
class OwnersService;
}
namespace halyard::auth::authcontext {
class AuthProvider;
class PostLoginEnforcer;
class SessionEnforcer;
}  // namespace halyard::auth::authcontext
namespace halyard::cruntime {
class Environments;
}  // namespace halyard::cruntime
namespace halyard::launcher {
class ServiceAccountManager;
}
namespace halyard::gitbundles {
struct GitBundler;
}
namespace halyard::job {
class Manager;
}
namespace halyard::tasks {
class Manager;
}
namespace halyard::reports {
class RunnerFactory;
}
namespace halyard::util::crypt {
class CA;
}
namespace halyard::branding {
class Service;
}
namespace halyard::prometheus {
class Prometheus;
}
namespace halyard::deploy {
class Deployers;
class ParameterExtractor;
}
namespace halyard::builders {
class BuildManager;
}
namespace halyard::worker::appspec {
class Factory;
struct AppSpec;
}  // namespace halyard::worker::appspec

namespace halyard::worker {
class Registry;
class RebuildBackoff;
class AppPreloader;
}  // namespace halyard::worker

namespace halyard::systemcheck {
class SystemChecker;
}

namespace halyard::server {

// The components the entry point built. Every one may be null: the rows
// that need a missing one are not registered.
struct WebInputs {
  std::shared_ptr<store::Store> cstore;
  std::shared_ptr<store::InstrumentationStore> istore;
  std::shared_ptr<metrics::events::Multiplexer> megabus;
  std::shared_ptr<metrics::events::EmitCloser> miscEmitter;
  // The stall-detecting emitters of the metrics bus's own input.
  std::shared_ptr<metrics::events::ChannelEmitterFactory> emitterf;
  // The server's registry; its listeners and sinks are used only when a
  // Prometheus listener or socket is configured.
  std::shared_ptr<prometheus::Prometheus> prometheus;
  std::shared_ptr<const mailsender::MailSenderFactory> msf;
  std::shared_ptr<apps::runas::OwnersService> ownersService;
  std::shared_ptr<auth::authcontext::AuthProvider> provider;
  std::shared_ptr<auth::authcontext::PostLoginEnforcer> postLoginEnforcer;
  std::shared_ptr<auth::authcontext::SessionEnforcer> sessionEnforcer;
  std::shared_ptr<tasks::Manager> taskManager;
  std::shared_ptr<job::Manager> jobManager;
  std::shared_ptr<const util::crypt::CA> ca;
  std::shared_ptr<worker::appspec::Factory> appSpecs;
  std::shared_ptr<deploy::Deployers> deployers;
  // Only while git is available.
  std::shared_ptr<const gitbundles::GitBundler> gitBundler;
  // Every deployment's parameter extraction; none extracts nothing.
  std::shared_ptr<deploy::ParameterExtractor> paramsExtractor;
  // Only while content runs off host: the service accounts it may run as.
  std::shared_ptr<const launcher::ServiceAccountManager> serviceAccounts;
  std::shared_ptr<builders::BuildManager> buildManager;
  // Renders reports on request.
  std::shared_ptr<reports::RunnerFactory> reportRunnerFactory;
  // Shared with the registry's rebuild trigger; a fresh one when null.
  std::shared_ptr<worker::RebuildBackoff> rebuildBackoff;
  // Serves the content that runs as worker processes.
  std::shared_ptr<worker::Registry> registry;
  // Starts the workers of content kept running (Server.PreloadApps).
  std::shared_ptr<worker::AppPreloader> preloader;
  // The execution environments the runtime lists report.
  std::shared_ptr<cruntime::Environments> environments;
  // Runs the system checks the poller picks up; the server's only.
  std::shared_ptr<systemcheck::SystemChecker> systemChecker;
  // The engine runner's one content item.
  std::shared_ptr<const worker::appspec::AppSpec> engineAppSpec;
};

// Starts a worker for every item GetPreloadAppRecords lists (each whose
// merged MinProcesses is above 0 and that is not locked), four at a time, and
// returns when each has started or failed; a failure is logged and the
// others go on.
void PreloadContent(worker::AppPreloader& preloader, store::Store& store, zqlog::Logger& lgr);

// Builds the web layer and serves until ctx is done; the listeners then
// drain in tasks of wg. Start-up failures are fatal through lgr.
void StartWeb(const Context& ctx, std::shared_ptr<zqlog::Logger> lgr, util::WaitGroup& wg,
              std::shared_ptr<branding::Service> brandingService, WebInputs inputs);

}  // namespace halyard::server
