// The content workers the server builds at start-up: the creator list, the
// worker registry and the app preloader, and the start-up preload.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "metrics/events/multiplexer.h"
#include "store/store.h"
#include "worker/appspec/factory.h"
#include "worker/appspec/metadata.h"
#include "worker/preflight.h"
#include "builders/builders.h"
#include "worker/preloader.h"
#include "worker/registry.h"
#include "zqlog/logger.h"

namespace halyard {
namespace apps::apikey {
class Provisioner;
}
namespace auth::passcache {
class PassGetter;
}
namespace cruntime {
class Environments;
}
namespace job::mounts {
class OwnersService;
}
namespace job::runners {
class Context;
}
namespace util::crypt {
class CA;
class SessionTLSProvider;
}  // namespace util::crypt
}  // namespace halyard

namespace halyard::cmd {

struct Workers {
  std::shared_ptr<worker::ProcessCreators> creators;
  std::shared_ptr<worker::Registry> registry;
  std::shared_ptr<worker::AppPreloader> preloader;
};

// With no creator registered every content start fails with the
// descriptive "Unsupported Content" error.
Workers NewWorkers(std::shared_ptr<worker::appspec::Factory> appSpecs,
                   std::shared_ptr<metrics::events::ChannelEmitterFactory> emitterf,
                   std::shared_ptr<worker::BuildManager> buildman);

// The registry's view of the build manager: rebuilds it asks for when a
// worker finds its environment out of date. Null stays null.
std::shared_ptr<worker::BuildManager> RegistryBuilds(std::shared_ptr<builders::BuildManager> manager);

// What the job-based creators are built over.
struct ProcessCreatorInputs {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const util::crypt::CA> ca;
  std::shared_ptr<job::mounts::OwnersService> owners;
  std::shared_ptr<auth::passcache::PassGetter> passGetter;
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner;
  std::shared_ptr<cruntime::Environments> environments;
  std::shared_ptr<job::runners::Context> runnerCtx;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLS;
  std::shared_ptr<worker::PreflightFactory> preflight;
  std::shared_ptr<worker::appspec::AppMetadataProvider> metadata;
};

// Registers the creators this build has (R web APIs, Python, interactive
// R), and
// sets no fallback: content no creator takes is refused as "Unsupported
// Content" rather than run by a creator meant for other content. Each
// missing creator is logged once.
void AssembleWorkerProcessCreators(const config::Configuration& cfg, worker::ProcessCreators& creators,
                                   const ProcessCreatorInputs& in, zqlog::Logger& logger);

// The content marked for preloading whose mode runs workers, as app specs;
// a failed listing is logged and gives none.
std::vector<worker::AppSpec> PreloadList(store::Store& store, worker::appspec::Factory& appSpecs, zqlog::Logger& logger);

// Preloads each app spec in order in a task of its own, logging
// "Could not preload app %d: %s" per failure; the caller joins it.
std::thread StartPreload(std::shared_ptr<worker::Registry> registry, std::vector<worker::AppSpec> specs,
                         std::shared_ptr<zqlog::Logger> logger);

}  // namespace halyard::cmd
