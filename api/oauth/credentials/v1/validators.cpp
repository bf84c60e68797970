/*
 * Decides whether the subject of a session token may act for an app. The factory picks a validator
 * by token type and gives it the claims and the app record; a content session is settled by
 * comparing GUIDs, while a user session needs a user lookup and then the permission helper. That
 * helper also answers a stricter question about the requester, through the same role lookup.
 */
#include "api/oauth/credentials/v1/validators.h"

#include "api/api_error.h"
#include "api/permissions/permission_checker.h"
#include "store/errors.h"
#include "store/users.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using auth::authroles::AppRole;

// Asks the permission checker for a user's role on an app and applies one of two thresholds: a
// requester must be Owner, while a subject may hold any role except None. Falling short gives
// error 22 in both cases, and an error from the checker itself is passed on unchanged.
class DefaultPermissionHelper final : public PermissionHelper {
 public:
  explicit DefaultPermissionHelper(std::shared_ptr<const permissions::PermissionChecker> pc) : pc_(std::move(pc)) {}

  Status RequesterHasPermission(const store::AppRecord& app, const store::UserRecord& user) override {
    HY_TRY_ASSIGN(AppRole role, effectiveRole(app, user, AppRole::Owner));
    // A successful lookup is not yet permission: it only says which role the user has, so the role
    // must still be compared.
    if (role != AppRole::Owner) return Unexpected(NewApiUserError(22));
    return Ok();
  }

  Status SubjectHasPermission(const store::AppRecord& app, const store::UserRecord& user) override {
    HY_TRY_ASSIGN(AppRole role, effectiveRole(app, user, AppRole::Viewer));
    // Viewer is only the target given to the checker. The test is for None, so higher roles pass
    // as well.
    if (role == AppRole::None) return Unexpected(NewApiUserError(22));
    return Ok();
  }

 private:
  Result<AppRole> effectiveRole(const store::AppRecord& app, const store::UserRecord& user, AppRole target) const {
    return pc_->EffectiveUserAppRole(app.Id, store::storetypes::VariantId(0), user, app.PrincipalId, app.AccessType,
                                     target);
  }

  std::shared_ptr<const permissions::PermissionChecker> pc_;
};

class contentSessionTokenValidator final : public CredentialTokenValidator {
 public:
  contentSessionTokenValidator(ParsedClaims claims, store::AppRecord app)
      : parsedClaims_(std::move(claims)), appRecord_(std::move(app)) {}
  Status Validate() override {
    // A sub that was not GUID text was parsed to the nil GUID, so a token with the sub "content"
    // fails here with 236 for an app that has a real GUID.
    if (parsedClaims_.Sub != appRecord_.Guid) return Unexpected(NewApiUserError(236));
    return Ok();
  }

 private:
  ParsedClaims parsedClaims_;
  store::AppRecord appRecord_;
};

class userSessionTokenValidator final : public CredentialTokenValidator {
 public:
  userSessionTokenValidator(std::shared_ptr<store::Store> store, std::shared_ptr<PermissionHelper> helper,
                            ParsedClaims claims, store::AppRecord app)
      : store_(std::move(store)),
        permissionHelper_(std::move(helper)),
        parsedClaims_(std::move(claims)),
        appRecord_(std::move(app)) {}
  // A user that no longer exists gives error 4. Other store errors are returned as they are, not
  // as API errors, so the caller has to be ready for both kinds.
  Status Validate() override {
    auto user = store::GetUserByGuid(*store_, parsedClaims_.Sub);
    if (!user) {
      if (errors::Is(user.error(), store::ErrorNotFound)) return Unexpected(NewApiUserError(4));
      return Unexpected(user.error());
    }
    return permissionHelper_->SubjectHasPermission(appRecord_, *user);
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<PermissionHelper> permissionHelper_;
  ParsedClaims parsedClaims_;
  store::AppRecord appRecord_;
};

class credentialTokenValidatorFactory final : public CredentialTokenValidatorFactory {
 public:
  credentialTokenValidatorFactory(std::shared_ptr<store::Store> store, std::shared_ptr<PermissionHelper> helper)
      : store_(std::move(store)), permissionHelper_(std::move(helper)) {}

  // The validator takes its own copies of claims and app and shares ownership of the store and
  // helper, so it may outlive both the arguments and this factory.
  Result<std::unique_ptr<CredentialTokenValidator>> Validator(SubjectTokenType subjectType, const ParsedClaims& claims,
                                                              const store::AppRecord& app) override {
    switch (subjectType) {
      case SubjectTokenType::UserSessionToken:
        return std::make_unique<userSessionTokenValidator>(store_, permissionHelper_, claims, app);
      case SubjectTokenType::ContentSessionToken:
        return std::make_unique<contentSessionTokenValidator>(claims, app);
      // Other subject token types are refused with 214; a new kind of session token needs its own
      // case above.
      default:
        return Unexpected(NewApiUserError(214));
    }
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<PermissionHelper> permissionHelper_;
};

}  // namespace

std::shared_ptr<PermissionHelper> NewPermissionHelper(std::shared_ptr<const permissions::PermissionChecker> pc) {
  return std::make_shared<DefaultPermissionHelper>(std::move(pc));
}

// Both pointers must be set, because a user-session validator dereferences them in Validate; a
// content-session validator uses neither.
std::unique_ptr<CredentialTokenValidatorFactory> newCredentialTokenValidatorFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<PermissionHelper> permissionHelper) {
  return std::make_unique<credentialTokenValidatorFactory>(std::move(store), std::move(permissionHelper));
}

}  // namespace halyard::api::oauth::credentials::v1
