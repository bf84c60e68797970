// Whether the caller of the exchange and the subject of its token may use
// the content item: the requester must own it, a user-session subject must
// at least see it, a content-session subject must be the item itself.
#pragma once

#include <memory>

#include "api/oauth/credentials/v1/subject_tokens.h"
#include "api/oauth/credentials/v1/vocabulary.h"
#include "store/app_record.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::store {
class Store;
}
namespace halyard::api::permissions {
class PermissionChecker;
}

namespace halyard::api::oauth::credentials::v1 {

class PermissionHelper {
 public:
  virtual ~PermissionHelper() = default;
  // API error 22 unless user's effective role on app is owner.
  [[nodiscard]] virtual Status RequesterHasPermission(const store::AppRecord& app, const store::UserRecord& user) = 0;
  // API error 22 when user has no role at all on app.
  [[nodiscard]] virtual Status SubjectHasPermission(const store::AppRecord& app, const store::UserRecord& user) = 0;
};

// Both ask pc; its errors pass unchanged.
std::shared_ptr<PermissionHelper> NewPermissionHelper(std::shared_ptr<const permissions::PermissionChecker> pc);

class CredentialTokenValidator {
 public:
  virtual ~CredentialTokenValidator() = default;
  [[nodiscard]] virtual Status Validate() = 0;
};

class CredentialTokenValidatorFactory {
 public:
  virtual ~CredentialTokenValidatorFactory() = default;
  // API error 214 for a subject type other than the two session tokens.
  [[nodiscard]] virtual Result<std::unique_ptr<CredentialTokenValidator>> Validator(SubjectTokenType subjectType,
                                                                                    const ParsedClaims& claims,
                                                                                    const store::AppRecord& app) = 0;
};

// Content-session validation: 236 unless Sub is the content's GUID.
// User-session validation: the user Sub names (API error 4 when none) must
// pass SubjectHasPermission.
std::unique_ptr<CredentialTokenValidatorFactory> newCredentialTokenValidatorFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<PermissionHelper> permissionHelper);

}  // namespace halyard::api::oauth::credentials::v1
