#include "cmd/halyard/app_specs.h"

#include "config/configuration.h"

namespace halyard::cmd {

std::shared_ptr<worker::appspec::Factory> NewAppSpecFactory(const config::Configuration& cfg,
                                                            const launcher::ServiceAccountManager& serviceAccounts,
                                                            std::shared_ptr<zqlog::Logger> logger,
                                                            apps::runas::GetRunAsFn getRunAs) {
  return worker::appspec::NewFactory(std::move(logger), std::move(getRunAs), cfg.Applications.ProhibitedEnvironment,
                                     serviceAccounts.ContentServiceAccountsEnabled());
}

}  // namespace halyard::cmd
