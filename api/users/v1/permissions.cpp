/*
 * Decides field by field what one user may do to another. NewPermissions does the work that can
 * fail: it counts the unlocked administrators, parses both roles, and keeps copies of the two
 * users and of the provider's profile. GetUserPermissions then computes from that snapshot without
 * touching the store: the four plain fields go through attr and the role through an ordered list
 * of rules. The result is written as JSON with its keys in a fixed order.
 */
#include "api/users/v1/permissions.h"

#include <utility>

#include "api/api_error.h"
#include "api/value_json.h"
#include "auth/privileges.h"
#include "config/configuration.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::users::v1 {

using auth::AuthPrivilege;
using auth::authroles::AuthRole;
namespace authroles = auth::authroles;

namespace {

// This order becomes the order of the Roles array and of the JSON "roles" list.
const std::array<const AuthRole*, 3> kRoles = {&authroles::AuthRoleViewer, &authroles::AuthRolePublisher,
                                               &authroles::AuthRoleAdministrator};

nlohmann::ordered_json attrJSON(const userPermissionsAttr& a) {
  return {{"readable", a.Readable}, {"writable", a.Writable}, {"helper_message", a.HelperMessage}};
}

// Calls the predicate once for each role; the rules below differ in the predicate they pass.
std::array<roleAttr, 3> rolesWhere(auto available) {
  std::array<roleAttr, 3> out;
  for (size_t i = 0; i < kRoles.size(); ++i) out[i] = {kRoles[i]->String(), available(*kRoles[i])};
  return out;
}

}  // namespace

std::string UserPermissions::MarshalJSON() const {
  // Starts from the plain attribute's object, so "roles" is appended after "helper_message".
  nlohmann::ordered_json role = attrJSON(UserRole);
  role["roles"] = nlohmann::ordered_json::array();
  for (const roleAttr& r : UserRole.Roles) role["roles"].push_back({{"role", r.Role}, {"available", r.Available}});
  nlohmann::ordered_json j = {{"first_name", attrJSON(FirstName)},
                              {"last_name", attrJSON(LastName)},
                              {"email", attrJSON(Email)},
                              {"username", attrJSON(Username)},
                              {"user_role", std::move(role)}};
  return util::MarshalJSON(j);
}

Value UserPermissions::AsValue() const { return RawJSONValue(MarshalJSON()); }

Result<Permissions> NewPermissions(std::shared_ptr<const branding::Service> brandingService, store::Store& store,
                                   auth::authcontext::AuthProvider& provider, const store::UserRecord& requester,
                                   const store::UserRecord& target) {
  Permissions p;
  // The count comes first, so a store failure is reported ahead of an unknown role.
  HY_TRY_ASSIGN(p.unlockedAdministrators_, store::CountUnlockedUsersWithRoles(store, {authroles::AuthRoleAdministrator}));
  auto requesterRole = authroles::AuthRoleFromString(requester.UserRole);
  // The requester's bad role is turned into an API error, while the target's is passed on as it
  // is, so callers can tell the two apart.
  if (!requesterRole) return std::unexpected(NewApiUserErrorWithCustomMessage(25, "Unrecognized auth role."));
  HY_TRY_ASSIGN(p.targetRole_, authroles::AuthRoleFromString(target.UserRole));
  p.requesterRole_ = std::move(*requesterRole);
  p.branding_ = std::move(brandingService);
  p.profile_ = provider.Attributes().Profile;
  // Both users are copied, so the policy does not depend on the caller's records staying alive or
  // unchanged.
  p.requester_ = requester;
  p.target_ = target;
  return p;
}

std::string Permissions::adminsOnly(const char* field) const {
  // Sprintf fills in the field name and leaves {systemDisplayName} in the text for the branding
  // service to replace.
  return branding_->MessageWithSystemName(
      Sprintf("The %s attribute of a user is managed by administrators only. Contact your {systemDisplayName} "
              "administrator.",
              field));
}

// Under "Admin" the requester needs the privilege even for their own record; under "AdminAndSelf"
// being the target is enough. A mode of another type falls to the last branch, where Writable
// keeps its default of false, so an unrecognised mode closes the field.
userPermissionsAttr Permissions::attr(const auth::authcontext::UserInfoEditableBy& mode, const char* field) const {
  userPermissionsAttr a;
  a.Readable = true;
  const std::string kind = mode.Type();
  const bool admin = auth::RoleHasPrivilege(requesterRole_, AuthPrivilege::ChangeUsernames);
  if (kind == "Admin") {
    a.Writable = admin;
    if (!a.Writable) a.HelperMessage = adminsOnly(field);
  } else if (kind == "AdminAndSelf") {
    a.Writable = admin || self();
    if (!a.Writable) a.HelperMessage = std::string(ErrorMessage(21).message);
  } else {
    a.HelperMessage = Sprintf("The %s attribute of a user is managed by the authentication provider.", field);
  }
  return a;
}

// The first rule that applies decides, so their order matters: provider ownership, then the
// requester's privileges, then the last administrator, then the limit on one's own role. An
// administrator who passes them all may give another user any of the three roles.
userPermissionsRole Permissions::role() const {
  userPermissionsRole r;
  r.Readable = true;
  r.Writable = true;
  r.Roles = rolesWhere([](const AuthRole&) { return true; });
  // Closes the role field and leaves the target's current role as the sole available one, so the
  // answer still shows what the role is.
  auto currentOnly = [&](std::string message) {
    r.Writable = false;
    r.HelperMessage = std::move(message);
    r.Roles = rolesWhere([&](const AuthRole& role) { return role.Equal(targetRole_); });
    return r;
  };
  const std::string kind = profile_.RoleEditableBy.Type();
  if (kind == "Provider") return currentOnly("The role attribute of a user is managed by the authentication provider.");
  // This refuses a publisher on their own record too. Under "AdminAndSelf" it is skipped, and the
  // next check refuses the publisher just for other users.
  if (kind == "Admin" && !auth::RoleHasPrivilege(requesterRole_, AuthPrivilege::ChangeUsernames)) {
    return currentOnly(adminsOnly("role"));
  }
  if (!self() && !auth::RoleHasPrivilege(requesterRole_, AuthPrivilege::ChangeUsers)) {
    return currentOnly(adminsOnly("role"));
  }
  // Only the count decides: the target need not be the unlocked one.
  if (targetRole_.Equal(authroles::AuthRoleAdministrator) && unlockedAdministrators_ == 1) {
    // Writable stays true here; it is the list that shrinks to administrator.
    r.HelperMessage = "You cannot change the role of the only remaining administrator.";
    r.Roles = rolesWhere([](const AuthRole& role) { return role.Equal(authroles::AuthRoleAdministrator); });
    return r;
  }
  // One's own role can be kept or lowered but not raised: a publisher gets viewer and publisher,
  // not administrator.
  if (self()) r.Roles = rolesWhere([&](const AuthRole& role) { return requesterRole_.MoreThanOrEqual(role); });
  return r;
}

UserPermissions Permissions::GetUserPermissions() const {
  UserPermissions out;
  out.FirstName = attr(profile_.NameEditableBy, "first name");
  out.LastName = attr(profile_.NameEditableBy, "last name");
  out.Email = attr(profile_.EmailEditableBy, "email");
  auto cfg = config::Config();
  if (cfg && cfg->Server.HideEmailAddresses && !self() &&
      !auth::RoleHasPrivilege(requesterRole_, AuthPrivilege::ChangeUsernames)) {
    // Only Readable is cleared; Writable and the message stay as attr set them.
    out.Email.Readable = false;
  }
  out.Username = attr(profile_.UsernameEditableBy, "username");
  out.UserRole = role();
  return out;
}

}  // namespace halyard::api::users::v1
