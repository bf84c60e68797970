#include "cmd/halyard/app_specs.h"

#include "config/configuration.h"

namespace halyard::cmd {

std::shared_ptr<worker::appspec::Factory> NewAppSpecFactory(const config::Configuration& cfg,
                                                            std::shared_ptr<zqlog::Logger> logger,
                                                            apps::runas::GetRunAsFn getRunAs) {
  const bool serviceAccounts = cfg.Launcher.Enabled && cfg.Launcher.Kubernetes &&
                               cfg.Launcher.KubernetesContentServiceAccountSelection;
  return worker::appspec::NewFactory(std::move(logger), std::move(getRunAs), cfg.Applications.ProhibitedEnvironment,
                                     serviceAccounts);
}

}  // namespace halyard::cmd
