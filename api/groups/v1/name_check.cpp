#include "api/groups/v1/name_check.h"

#include "api/api_error.h"
#include "auth/authcontext/provider.h"
#include "auth/privileges.h"
#include "store/groups.h"
#include "util/fmt.h"

namespace halyard::api::groups::v1 {

namespace {
constexpr size_t kMaxGroupNameBytes = 4096;
}  // namespace

Status ValidateGroupName(store::StatementRunner& db, std::string_view name, bool enforceUniqueness) {
  if (name.empty()) return Unexpected(NewApiUserErrorWithCustomMessage(14, "Group name cannot be empty."));
  if (name.size() > kMaxGroupNameBytes) return Unexpected(NewApiUserError(14));
  if (!enforceUniqueness) return Ok();
  HY_TRY_ASSIGN(bool available, store::IsGroupNameAvailable(db, name));
  if (!available) return Unexpected(NewApiUserError(15));
  return Ok();
}

Status WriteWithUniqueName(store::Store& db, std::string_view name,
                           const std::function<Status(store::Store&)>& write) {
  return store::InNewTransaction(db, [&](store::Store& tx) -> Status {
    HY_TRY(store::LockGroupIdentity(tx, name));
    HY_TRY(ValidateGroupName(tx, name, true));
    return write(tx);
  });
}

Status canSetGid(std::string_view providerName, const auth::authroles::AuthRole& role) {
  namespace authproviders = auth::authcontext::authproviders;
  if (providerName != authproviders::LDAP && providerName != authproviders::SAML &&
      providerName != authproviders::OAuth2) {
    return Unexpected(NewApiUserErrorWithCustomMessage(
        132, Sprintf("The %s authentication provider does not allow setting the 'gid' field.", providerName)));
  }
  if (!auth::RoleHasPrivilege(role, auth::AuthPrivilege::ChangeGroups)) {
    return Unexpected(NewApiUserErrorWithCustomMessage(22, "Only administrators can set the 'gid' field."));
  }
  return Ok();
}

}  // namespace halyard::api::groups::v1
