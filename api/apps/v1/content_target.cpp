/*
 * Two gates for content endpoints, run in this order: the first fills the user, and the second
 * reads that user's identity and role to judge the item the path names.
 */
#include "api/apps/v1/content_target.h"

#include "store/apps.h"

namespace halyard::api::apps::v1 {

Status DemandPublisher(const Context& ctx, apicontext::DemandsUser& user) {
  HY_TRY(user.Setup(ctx));
  if (user.Role.Equal(auth::authroles::AuthRoleViewer)) return Unexpected(NewApiUserError(22));
  return Ok();
}

Result<store::AppRecord> PermittedApp(const Context& ctx, store::Store& store, const permissions::PermissionChecker& pc,
                                      const apicontext::DemandsUser& user, auth::AuthPrivilege override,
                                      auth::authroles::AppRole min, ApiErrorCode code) {
  apicontext::DemandsTargetGUID guid;
  HY_TRY(guid.Setup(ctx));
  HY_TRY_ASSIGN(store::AppRecord app, store::GetAppByGuid(store, guid.GUID));
  // The lookup comes first, so an unknown GUID answers with the lookup's own error, not code.
  auto role = pc.CheckAppPermissions(app.Id, store::storetypes::VariantId(0), user.User, user.Role, override, min, code);
  if (!role) return Unexpected(role.error());
  return app;
}

}  // namespace halyard::api::apps::v1
