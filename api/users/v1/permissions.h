// Who may read and change which field of a user: the one place that decides
// it, for one requester and one target. The update endpoint refuses what it
// forbids; the per-field permissions endpoint answers it. Built per request.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "auth/authcontext/provider.h"
#include "auth/authroles/auth_role.h"
#include "branding/branding.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::api::users::v1 {

struct userPermissionsAttr {
  bool Readable = false;
  bool Writable = false;
  // Empty when there is nothing to explain.
  std::string HelperMessage;
  friend bool operator==(const userPermissionsAttr&, const userPermissionsAttr&) = default;
};

struct roleAttr {
  std::string Role;
  bool Available = false;
  friend bool operator==(const roleAttr&, const roleAttr&) = default;
};

struct userPermissionsRole : userPermissionsAttr {
  // Always "viewer", "publisher", "administrator" in this order.
  std::array<roleAttr, 3> Roles;
  friend bool operator==(const userPermissionsRole&, const userPermissionsRole&) = default;
};

struct UserPermissions {
  userPermissionsAttr FirstName;
  userPermissionsAttr LastName;
  userPermissionsAttr Email;
  userPermissionsAttr Username;
  userPermissionsRole UserRole;

  // "first_name", "last_name", "email", "username", "user_role", each with
  // "readable", "writable", "helper_message" (and "roles" for the role).
  std::string MarshalJSON() const;
  Value AsValue() const;
};

class Permissions {
 public:
  // The five fields in order; Server.HideEmailAddresses is read at the call.
  UserPermissions GetUserPermissions() const;

 private:
  friend Result<Permissions> NewPermissions(std::shared_ptr<const branding::Service> brandingService,
                                            store::Store& store, auth::authcontext::AuthProvider& provider,
                                            const store::UserRecord& requester, const store::UserRecord& target);
  Permissions() = default;

  userPermissionsAttr attr(const auth::authcontext::UserInfoEditableBy& mode, const char* field) const;
  userPermissionsRole role() const;
  std::string adminsOnly(const char* field) const;
  bool self() const { return requester_.Id == target_.Id; }

  std::shared_ptr<const branding::Service> branding_;
  auth::authcontext::ProviderUserProfileAttributes profile_;
  int64_t unlockedAdministrators_ = 0;
  store::UserRecord requester_;
  auth::authroles::AuthRole requesterRole_;
  store::UserRecord target_;
  auth::authroles::AuthRole targetRole_;
};

// Counts the unlocked administrators once (a store failure is returned as
// it is) and parses both stored roles: an unknown requester role is API
// error 25, an unknown target role a plain "Unrecognized auth role.".
[[nodiscard]] Result<Permissions> NewPermissions(std::shared_ptr<const branding::Service> brandingService,
                                                 store::Store& store, auth::authcontext::AuthProvider& provider,
                                                 const store::UserRecord& requester, const store::UserRecord& target);

}  // namespace halyard::api::users::v1
