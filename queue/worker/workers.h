// The workers of three queue item types and their factories: the scheduled
// render, the git fetch that redeploys the content following a branch, and
// the membership update. The server registers each factory for its type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "queue/queue.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog
namespace halyard::store {
class Store;
}
namespace halyard::reports {
class RunnerFactory;
}
namespace halyard::auth::authcontext {
class AuthProvider;
}
namespace halyard::gitbundles {
struct GitBundler;
}
namespace halyard::deploy {
class Deployers;
class ParameterExtractor;
class IntegrationAssociator;
}  // namespace halyard::deploy
namespace halyard::builders {
class PackageMigrator;
}

namespace halyard::queue::worker {

// Reads the RenderItem and hands its schedule to a new single run, under the
// trace and with the planned time the item's metadata carries.
WorkerFactory NewScheduledRenderWorkerFactory(std::shared_ptr<zqlog::Logger> logger,
                                              std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                              std::shared_ptr<store::Store> store,
                                              std::shared_ptr<auth::authcontext::AuthProvider> provider,
                                              std::shared_ptr<reports::RunnerFactory> reportRunnerFactory);

struct GitFetchDeps {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<deploy::Deployers> deployers;
  std::shared_ptr<const gitbundles::GitBundler> bundler;
  std::shared_ptr<zqlog::Logger> logger;
  // Of the region "queue"; the worker narrows it to "GitWorker".
  std::shared_ptr<zqlog::DebugLogger> debugLogger;
  std::shared_ptr<deploy::ParameterExtractor> extractor;
  std::shared_ptr<builders::PackageMigrator> packageMigrator;
  std::shared_ptr<deploy::IntegrationAssociator> integrationAssociator;
};

// Fetches the item's repository branch once and redeploys, in parallel,
// every enabled unlocked item following it whose directory changed; returns
// once those deployments ended. A failed deployment is stored as the
// source's last error, its commit kept.
WorkerFactory NewGitFetchWorkerFactory(GitFetchDeps deps);

using MembershipUpdaterRunner = std::function<Status(int64_t userId)>;

// Refreshes the memberships of the user the payload names (a number above 0).
WorkerFactory NewMembershipUpdaterWorkerFactory(MembershipUpdaterRunner runner,
                                                std::shared_ptr<zqlog::DebugLogger> debugLogger);

}  // namespace halyard::queue::worker
