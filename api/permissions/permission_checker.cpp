/*
 * Reduces ownership, access type and access lists to one content role and compares it with the
 * least role a caller needs. The search runs from cheap to costly: a held override, the variant's
 * visibility, ownership, the access type, the user's own entries, and last the group entries,
 * which may need the auth provider. After the ownership test a step can only raise the result, and
 * the search ends as soon as the target role is reached.
 */
#include "api/permissions/permission_checker.h"

#include <array>
#include <string>

#include "caches/access.h"
#include "caches/content.h"
#include "store/apps.h"

namespace halyard::api::permissions {

namespace authroles = auth::authroles;
using store::storetypes::VariantId;

const Error ErrUnrecognizedAppRole = errors::New("Unrecognized app role.");

namespace {

class storePermissions final : public PermissionStore {
 public:
  explicit storePermissions(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Result<std::vector<store::GroupAppPrincipal>> GetAppGroups(int64_t contentId) override {
    return caches::GetAppGroups(*store_, contentId);
  }
  Result<store::AppRecord> GetAppRecord(int64_t contentId) override { return caches::GetAppRecord(*store_, contentId); }
  Result<std::vector<store::UserAppPrincipal>> GetAppUsers(int64_t contentId) override {
    return caches::GetAppUsers(*store_, contentId);
  }
  // Read straight from the store, unlike the other three, which go through the caches.
  Result<store::Variant> GetVariant(VariantId variantId) override { return store::GetVariant(*store_, variantId); }

 private:
  std::shared_ptr<store::Store> store_;
};

// An empty role text grants nothing; any other unknown text is a fault in
// the stored access list and fails the whole check.
Result<AppRole> entryRole(const std::string& name) {
  if (name.empty()) return AppRole::None;
  auto role = authroles::AppRoleFromString(name);
  if (!role) return Unexpected(ErrUnrecognizedAppRole);
  return *role;
}

// A smaller number is a stronger role, hence the reversed comparison.
bool atLeast(AppRole role, AppRole wanted) { return static_cast<int>(role) <= static_cast<int>(wanted); }
// Strict: an equal role is not stronger and never replaces a result.
bool stronger(AppRole role, AppRole than) { return static_cast<int>(role) < static_cast<int>(than); }

}  // namespace

std::shared_ptr<PermissionStore> NewPermissionStore(std::shared_ptr<store::Store> store) {
  return std::make_shared<storePermissions>(std::move(store));
}

std::shared_ptr<BasePermissionChecker> NewPermissionChecker(std::shared_ptr<PermissionStore> cstore,
                                                            std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  return std::make_shared<BasePermissionChecker>(std::move(cstore), std::move(provider));
}

Result<AppRole> BasePermissionChecker::CheckAppPermissions(int64_t appId, VariantId variantId,
                                                           const store::UserRecord& user, const AuthRole& userRole,
                                                           auth::AuthPrivilege override, AppRole minRole,
                                                           ApiErrorCode code) const {
  // Comes before the first read, so a held override yields owner even for an item that does not
  // exist.
  if (auth::RoleHasPrivilege(userRole, override)) return AppRole::Owner;
  HY_TRY_ASSIGN(store::AppRecord record, cstore_->GetAppRecord(appId));
  // Owner as target finds the strongest role, which is returned as well as compared with minRole.
  HY_TRY_ASSIGN(AppRole role,
                EffectiveUserAppRole(record.Id, variantId, user, record.PrincipalId, record.AccessType, AppRole::Owner));
  if (!atLeast(role, minRole)) return Unexpected(NewApiUserError(code));
  return role;
}

Result<bool> BasePermissionChecker::hasVariantAccess(VariantId variantId, int64_t userId) const {
  if (variantId == VariantId{}) return true;
  HY_TRY_ASSIGN(store::Variant variant, cstore_->GetVariant(variantId));
  // Any visibility other than public is limited to the variant's owner.
  return variant.Visibility == store::VisibilityPublic || variant.OwnerId == userId;
}

Result<AppRole> BasePermissionChecker::EffectiveUserAppRole(int64_t appId, VariantId variantId,
                                                            const store::UserRecord& user,
                                                            store::PrincipalRecordId appOwnerId,
                                                            std::string_view appAccessType, AppRole targetRole) const {
  // Tested ahead of ownership, so even the content's owner is refused another user's private
  // variant.
  HY_TRY_ASSIGN(bool visible, hasVariantAccess(variantId, user.Id));
  if (!visible) return Unexpected(NewApiUserError(19));
  HY_TRY_ASSIGN(AuthRole serverRole, authroles::AuthRoleFromString(user.UserRole));

  // A content owner who is a server viewer gets viewer here, not owner.
  if (user.PrincipalId == appOwnerId) return serverRole.EffectiveAppRole(AppRole::Owner);

  AppRole result = AppRole::None;
  // Every access type but "acl" grants viewer to begin with; a target of viewer or weaker is then
  // met without reading a list.
  if (appAccessType != "acl") {
    result = AppRole::Viewer;
    if (!stronger(targetRole, AppRole::Viewer)) return result;
  }

  HY_TRY_ASSIGN(std::vector<store::UserAppPrincipal> users, cstore_->GetAppUsers(appId));
  for (const auto& entry : users) {
    // Skipped before its role is parsed, so an unknown role in someone else's entry does no harm
    // here.
    if (entry.User.Id != user.Id) continue;
    HY_TRY_ASSIGN(AppRole role, entryRole(entry.Role.Role));
    role = serverRole.EffectiveAppRole(role);
    if (stronger(role, result)) result = role;
    if (atLeast(result, targetRole)) return result;
  }

  HY_TRY_ASSIGN(std::vector<store::GroupAppPrincipal> groups, cstore_->GetAppGroups(appId));
  // Indexed by role number; "none" entries can never raise the result.
  std::array<std::vector<store::ProviderKey>, 4> keysByRole;
  for (const auto& entry : groups) {
    // Unlike user entries, each group entry is parsed, so one unknown role fails the check even
    // when the user is not in that group.
    HY_TRY_ASSIGN(AppRole role, entryRole(entry.Role.Role));
    keysByRole[static_cast<size_t>(role)].push_back(entry.Group.ProviderKey);
  }
  // Strongest first, and compared after the viewer cap, so the provider is
  // asked only about lists that could still raise the result.
  for (AppRole role : {AppRole::Owner, AppRole::Editor, AppRole::Viewer}) {
    const auto& keys = keysByRole[static_cast<size_t>(role)];
    AppRole capped = serverRole.EffectiveAppRole(role);
    // With a result of editor, only the owner list is asked about. For a server viewer every list
    // is capped to viewer, so the first membership found rules out the rest.
    if (keys.empty() || !stronger(capped, result)) continue;
    HY_TRY_ASSIGN(bool member, provider_->IsMemberOf(user.ProviderKey, keys));
    if (!member) continue;
    if (atLeast(capped, targetRole)) return capped;
    result = capped;
  }
  return result;
}

}  // namespace halyard::api::permissions
