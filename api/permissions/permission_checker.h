// What a signed-in user may do with one content item (and report variant):
// the effective content role from ownership, access type, the user's and
// their groups' access-list entries, capped at viewer for server viewers.
// Built once at start-up and shared by every content endpoint and the
// content authoriser; it holds no state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api/api_error.h"
#include "auth/authcontext/provider.h"
#include "auth/authroles/app_role.h"
#include "auth/authroles/auth_role.h"
#include "auth/privileges.h"
#include "store/app_roles.h"
#include "store/store.h"
#include "store/user_record.h"
#include "store/variants.h"
#include "util/errors.h"

namespace halyard::api::permissions {

using auth::authroles::AppRole;
using auth::authroles::AuthRole;

// "Unrecognized app role.": an access-list entry names no content role.
extern const Error ErrUnrecognizedAppRole;

// The store reads the checker makes; each is the store's free function of
// the same name (API error 4 for a missing content item or variant).
class PermissionStore {
 public:
  virtual ~PermissionStore() = default;
  [[nodiscard]] virtual Result<std::vector<store::GroupAppPrincipal>> GetAppGroups(int64_t contentId) = 0;
  [[nodiscard]] virtual Result<store::AppRecord> GetAppRecord(int64_t contentId) = 0;
  [[nodiscard]] virtual Result<std::vector<store::UserAppPrincipal>> GetAppUsers(int64_t contentId) = 0;
  [[nodiscard]] virtual Result<store::Variant> GetVariant(store::storetypes::VariantId variantId) = 0;
};

// The reads over the full store.
std::shared_ptr<PermissionStore> NewPermissionStore(std::shared_ptr<store::Store> store);

// Roles come back only on success: callers test the error first and never
// use a role that came with one.
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;

  // The user's effective role on content appId (and variant variantId, 0 for
  // none). userRole is the role the request was authenticated under: holding
  // override grants owner without reading anything. A role weaker than
  // minRole is the user error code. Store failures (4 for missing content),
  // provider failures, API error 19 for another user's non-public variant,
  // ErrUnrecognizedAuthRole and ErrUnrecognizedAppRole pass through.
  [[nodiscard]] virtual Result<AppRole> CheckAppPermissions(int64_t appId, store::storetypes::VariantId variantId,
                                                            const store::UserRecord& user, const AuthRole& userRole,
                                                            auth::AuthPrivilege override, AppRole minRole,
                                                            ApiErrorCode code) const = 0;

  // The user's role on a content item whose owner principal and access type
  // the caller knows. The search stops at the first role at least as strong
  // as targetRole; with owner it finds the strongest. Fails as above.
  [[nodiscard]] virtual Result<AppRole> EffectiveUserAppRole(int64_t appId, store::storetypes::VariantId variantId,
                                                             const store::UserRecord& user,
                                                             store::PrincipalRecordId appOwnerId,
                                                             std::string_view appAccessType,
                                                             AppRole targetRole) const = 0;
};

// The one implementation; copies are interchangeable.
class BasePermissionChecker final : public PermissionChecker {
 public:
  BasePermissionChecker(std::shared_ptr<PermissionStore> cstore, std::shared_ptr<auth::authcontext::AuthProvider> provider)
      : cstore_(std::move(cstore)), provider_(std::move(provider)) {}

  [[nodiscard]] Result<AppRole> CheckAppPermissions(int64_t appId, store::storetypes::VariantId variantId,
                                                    const store::UserRecord& user, const AuthRole& userRole,
                                                    auth::AuthPrivilege override, AppRole minRole,
                                                    ApiErrorCode code) const override;
  [[nodiscard]] Result<AppRole> EffectiveUserAppRole(int64_t appId, store::storetypes::VariantId variantId,
                                                     const store::UserRecord& user,
                                                     store::PrincipalRecordId appOwnerId,
                                                     std::string_view appAccessType,
                                                     AppRole targetRole) const override;

 private:
  // Whether the user may see the variant at all (0: no variant, yes).
  [[nodiscard]] Result<bool> hasVariantAccess(store::storetypes::VariantId variantId, int64_t userId) const;

  std::shared_ptr<PermissionStore> cstore_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
};

std::shared_ptr<BasePermissionChecker> NewPermissionChecker(std::shared_ptr<PermissionStore> cstore,
                                                            std::shared_ptr<auth::authcontext::AuthProvider> provider);

}  // namespace halyard::api::permissions
