// The job API key provisioner the content job assembly uses, chosen once at
// start-up from Applications.DefaultAPIKeyEnv.
#pragma once

#include <memory>

#include "apps/apikey/provisioner.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::store {
class Store;
}

namespace halyard::cmd {

// The store-backed provisioner, or the dummy that stores no key when the
// setting is off (as resolution turns it off without API key
// authentication).
std::shared_ptr<apps::apikey::Provisioner> NewKeyProvisioner(const config::Configuration& cfg,
                                                             std::shared_ptr<store::Store> store);

}  // namespace halyard::cmd
