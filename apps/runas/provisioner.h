// Per-content accounts under unmounted execution: "content-N" and its own
// group, made on the host with groupadd and useradd, their ids kept in the
// store so that the item gets the same ids when they are made again.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "apps/runas/owners.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/value.h"
#include "zqlog/logger.h"

namespace halyard::apps::runas {

class ContentUserProvisioner {
 public:
  virtual ~ContentUserProvisioner() = default;
  // The item's account name; supplementalGroup (the shared group) is made
  // one of its groups.
  [[nodiscard]] virtual Result<std::string> ProvisionContentUser(zqlog::Logger& logger, int64_t contentId,
                                                                 const Group& supplementalGroup) = 0;
};

// The host commands run from /usr/sbin with a minimal environment and this
// limit: the server's own environment carries its secrets.
inline constexpr std::chrono::seconds kAccountCommandTimeLimit{60};

std::unique_ptr<ContentUserProvisioner> NewContentUserProvisioner(std::shared_ptr<store::Store> store,
                                                                  Duration timeLimit = kAccountCommandTimeLimit);

}  // namespace halyard::apps::runas
