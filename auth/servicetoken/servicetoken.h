// Service tokens: API keys of type "service" that stand for a service, not
// a user, and carry scopes. The first step of the key header filter.
#pragma once

#include <memory>
#include <optional>

#include "auth/authcontext/request.h"
#include "auth/servicetoken/info.h"
#include "store/store.h"
#include "util/activity_tracker.h"
#include "util/errors.h"

namespace halyard::auth::servicetoken {

class Authenticator {
 public:
  Authenticator(std::shared_ptr<store::Store> store, std::shared_ptr<util::ActivityTracker> tracker)
      : store_(std::move(store)), activityTracker_(std::move(tracker)) {}
  // None without a key or for a key of another type (the key provider
  // handles those). An unknown key is API error 24 "Invalid API key.
  // Provide a valid API key to authenticate."; store failures come back as
  // they are. A failure to record the use is ignored.
  [[nodiscard]] Result<std::optional<Info>> Authenticate(const authcontext::Request& r);

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<util::ActivityTracker> activityTracker_;
};

// Over the store's key-use marker, recording each key at most once per
// frequency plus jitter.
std::shared_ptr<Authenticator> NewAuthenticator(std::shared_ptr<store::Store> store, Duration frequency,
                                                Duration jitter, util::ActivityClock now = {});

// The API error of an unknown key at this step.
Error ErrInvalidAPIKey();

}  // namespace halyard::auth::servicetoken
