/*
 * Swaps a request's user for a service-token identity, and gives the confirmed user's Id or 0.
 */
#include "services/request_env.h"

namespace halyard::services {

void RequestEnv::SetServiceToken(auth::servicetoken::Info info) {
  serviceToken_ = std::move(info);
  user_.reset();
}

int64_t RequestEnv::AuthenticatedUserId() const {
  const store::UserRecord* u = User();
  return u ? u->Id : 0;
}

}  // namespace halyard::services
