// The background task that deletes expired login cookie records.
#pragma once

#include <chrono>
#include <memory>

#include "store/store.h"
#include "util/channel.h"
#include "zqlog/logger.h"

namespace halyard::auth::cookie_sweeper {

class Sweeper {
 public:
  Sweeper(std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger = {});
  // Sweeps at once and again on every tick until the channel closes.
  void Run(util::Channel<std::chrono::system_clock::time_point>& ticks);
  // Deletes every record that expired before now; a failure is logged as
  // "Error deleting expired cookies: %s".
  void sweepOldCookies();

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<zqlog::Logger> logger_;
};

}  // namespace halyard::auth::cookie_sweeper
