/*
 * Loads the caller through DemandsUser before reading its role, then compares that role for
 * equality, not rank, so an administrator is refused just like a publisher.
 */
#include "api/nameservice/check_user.h"

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"

namespace halyard::api::nameservice {

Status CheckUser(const Context& ctx) {
  apicontext::DemandsUser caller;
  HY_TRY(caller.Setup(ctx));
  if (!caller.Role.Equal(auth::authroles::AuthRoleViewer)) {
    return Unexpected(NewApiUserErrorWithCustomMessage(
        22, "The nameservice API requires viewer permissions or a service token with nameservice:read scope"));
  }
  return Ok();
}

}  // namespace halyard::api::nameservice
