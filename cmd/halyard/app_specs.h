// The app-spec factory the server builds once at start-up.
#pragma once

#include <memory>

#include "apps/runas/run_as_fn.h"
#include "worker/appspec/factory.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::zqlog {
class Logger;
}

namespace halyard::cmd {

// Content service accounts count only when jobs run through the launcher on
// Kubernetes and Launcher.KubernetesContentServiceAccountSelection is on.
std::shared_ptr<worker::appspec::Factory> NewAppSpecFactory(const config::Configuration& cfg,
                                                            std::shared_ptr<zqlog::Logger> logger,
                                                            apps::runas::GetRunAsFn getRunAs);

}  // namespace halyard::cmd
