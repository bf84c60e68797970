// Who owns and runs what a content action touches: the shared group and the
// build, runtime and process accounts, worked out anew on every call from
// the host's databases and the current settings.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "job/mounts/mounts.h"
#include "util/errors.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::apps::runas {

using job::mounts::Group;
using job::mounts::Owners;
using job::mounts::User;

using ConfigGetter = std::function<std::shared_ptr<const config::Configuration>()>;

class OwnersService : public job::mounts::OwnersService {
 public:
  [[nodiscard]] virtual Result<Owners> NewOwnersForBuild(int64_t contentId) = 0;
  [[nodiscard]] virtual Result<Owners> NewOwnersForSetup(int64_t contentId, std::string_view appRunAs,
                                                         worker::apptypes::AppMode mode) = 0;
};

// Native execution: every group is the shared run-as group; a content item's
// own account and the visitor's account count.
std::unique_ptr<OwnersService> NewOwnersService(ConfigGetter cfg);

class ContentUserProvisioner;

// Unmounted execution: the runtime account is the configured content
// account, or the item's own one from provisioner, with its own primary
// group; neither the visitor nor the item's run-as setting counts.
std::unique_ptr<OwnersService> NewUnmountedOwnersService(ConfigGetter cfg,
                                                         std::shared_ptr<ContentUserProvisioner> provisioner);

// An account and a group from the host's databases, ids read from them.
[[nodiscard]] Result<User> lookupUser(std::string_view name);
[[nodiscard]] Result<Group> lookupGroup(std::string_view name);

}  // namespace halyard::apps::runas
