/*
 * Runs the sweeps on the thread that calls Run, which blocks between ticks.
 */
#include "auth/cookie_sweeper/cookie_sweeper.h"

#include "store/cookies.h"
#include "store/identity_config.h"

namespace halyard::auth::cookie_sweeper {

Sweeper::Sweeper(std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger)
    : store_(std::move(store)), logger_(logger ? std::move(logger) : zqlog::DefaultLogger()) {}

void Sweeper::Run(util::Channel<std::chrono::system_clock::time_point>& ticks) {
  sweepOldCookies();
  while (ticks.Receive()) sweepOldCookies();
}

void Sweeper::sweepOldCookies() {
  // A failed deletion is only logged, so the loop in Run goes on and the next tick tries again
  // with a fresh time.
  if (Status s = store::DeleteExpiredCookies(*store_, store::IdentityNow()); !s) {
    logger_->Errorf("Error deleting expired cookies: %s", s.error().Message());
  }
}

}  // namespace halyard::auth::cookie_sweeper
