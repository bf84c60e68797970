// Answers and refusals the group endpoints share; not for other packages.
#pragma once

#include <string_view>

#include "api/api_result.h"
#include "auth/authroles/auth_role.h"
#include "api/api_error.h"
#include "store/group_record.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::api::groups::v1 {

ApiResult Failure(Error err);
// Status 200 with the group record.
ApiResult GroupAnswer(const store::GroupRecord& group);
// Status 204, "text/plain; charset=utf-8" and no body.
ApiResult NoContent();
// API error 132 with format's "%s" as the provider's name.
Error ProviderRefusal(std::string_view format, std::string_view providerName);
// API error 132 "The authentication provider %s does not support groups."
Error GroupsOff(std::string_view providerName);

// Viewers, and publishers while Authorization.PublishersCanOwnGroups is
// off, cannot own groups: API error code naming the user.
[[nodiscard]] Status CanOwnGroups(const store::UserRecord& user, ApiErrorCode code);

// A viewer while Authorization.ViewersCanOnlySeeThemselves is on: such a
// caller sees only groups they belong to, and only themself in them.
bool RestrictedViewer(const auth::authroles::AuthRole& role);

}  // namespace halyard::api::groups::v1
