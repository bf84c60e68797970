// The app-spec factory the server builds once at start-up.
#pragma once

#include <memory>

#include "apps/runas/run_as_fn.h"
#include "launcher/service_accounts.h"
#include "worker/appspec/factory.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::zqlog {
class Logger;
}

namespace halyard::cmd {

// Content service accounts count when the active back end's manager lets
// content choose its account.
std::shared_ptr<worker::appspec::Factory> NewAppSpecFactory(const config::Configuration& cfg,
                                                            const launcher::ServiceAccountManager& serviceAccounts,
                                                            std::shared_ptr<zqlog::Logger> logger,
                                                            apps::runas::GetRunAsFn getRunAs);

}  // namespace halyard::cmd
