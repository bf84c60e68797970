#include "services/scim/errors.h"
#include "services/scim/internal/service.h"

namespace halyard::services::scim::internal {

// The user resource is not built yet.
Result scimService::handleUserRequests(http::Request&, std::string_view, const store::UserRecord&) {
  return failure(ErrNotImplemented);
}

}  // namespace halyard::services::scim::internal
