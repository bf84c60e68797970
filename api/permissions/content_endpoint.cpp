/*
 * Checks the caller, then the content item in the path; the path check uses the user and role the
 * first check has set up, so the order is fixed.
 */
#include "api/permissions/content_endpoint.h"

#include "api/api_error.h"
#include "store/apps.h"

namespace halyard::api::permissions {

Status ContentEndpoint::CheckUser(const Context& ctx) {
  HY_TRY(user_.Setup(ctx));
  if (publisherOnly_ && user_.Role.LessThan(auth::authroles::AuthRolePublisher)) {
    return Unexpected(NewApiUserError(22));
  }
  return Ok();
}

Status ContentEndpoint::CheckPath(const Context& ctx) {
  HY_TRY(guid_.Setup(ctx));
  HY_TRY_ASSIGN(app_, store::GetAppByGuid(*store_, guid_.GUID));
  // Variant 0 asks about the item alone.
  HY_TRY(pc_->CheckAppPermissions(app_.Id, store::storetypes::VariantId(0), user_.User, user_.Role, privilege_,
                                  minRole_, denied_));
  return Ok();
}

}  // namespace halyard::api::permissions
