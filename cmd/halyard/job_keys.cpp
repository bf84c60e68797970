/*
 * Moves the caller's store reference into the real provisioner when the setting is on; otherwise
 * the dummy gets nothing and that reference is dropped on return.
 */
#include "cmd/halyard/job_keys.h"

#include <utility>

#include "config/configuration.h"

namespace halyard::cmd {

std::shared_ptr<apps::apikey::Provisioner> NewKeyProvisioner(const config::Configuration& cfg,
                                                             std::shared_ptr<store::Store> store) {
  if (cfg.Applications.DefaultAPIKeyEnv) return apps::apikey::NewProvisioner(std::move(store));
  return apps::apikey::NewDummyProvisioner();
}

}  // namespace halyard::cmd
