#include "api/groups/v1/replies.h"

#include "api/api_error.h"
#include "api/groups/v1/group_dto.h"
#include "config/configuration.h"
#include "util/fmt.h"

namespace halyard::api::groups::v1 {

ApiResult Failure(Error err) {
  ApiResult r;
  r.Err = std::move(err);
  return r;
}

ApiResult GroupAnswer(const store::GroupRecord& group) {
  ApiResult r;
  r.Json = GroupRecordValue(group);
  return r;
}

ApiResult NoContent() {
  ApiResult r;
  r.Response = 204;
  r.AddHeader("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Error ProviderRefusal(std::string_view format, std::string_view providerName) {
  return NewApiUserErrorWithCustomMessage(132, Sprintf(format, providerName));
}

Error GroupsOff(std::string_view providerName) {
  return ProviderRefusal("The authentication provider %s does not support groups.", providerName);
}

Status CanOwnGroups(const store::UserRecord& user, ApiErrorCode code) {
  auth::authroles::AuthRole role(user.UserRole);
  if (role.Equal(auth::authroles::AuthRoleViewer)) {
    return Unexpected(NewApiUserErrorWithCustomMessage(
        code, Sprintf("user '%s' is a viewer and cannot be made owner of the group", user.Username)));
  }
  auto cfg = config::Config();
  if (role.Equal(auth::authroles::AuthRolePublisher) && !(cfg && cfg->Authorization.PublishersCanOwnGroups)) {
    return Unexpected(NewApiUserErrorWithCustomMessage(
        code, Sprintf("user '%s' is a publisher and cannot be made owner of the group", user.Username)));
  }
  return Ok();
}

bool RestrictedViewer(const auth::authroles::AuthRole& role) {
  auto cfg = config::Config();
  return role.Equal(auth::authroles::AuthRoleViewer) && cfg && cfg->Authorization.ViewersCanOnlySeeThemselves;
}

}  // namespace halyard::api::groups::v1
