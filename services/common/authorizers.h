// The decisions the services share: who may make a request at all, who may
// use one content item, and the viewer identity forwarded to content
// processes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/permissions/permission_checker.h"
#include "http/request.h"
#include "services/request_env.h"
#include "store/group_record.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "worker/appspec/app_spec.h"
#include "zqlog/logger.h"

namespace halyard::services::common {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  [[nodiscard]] virtual Status Authorize(const http::Request& r, const RequestEnv& env) const = 0;
};

// Everyone.
class UnrestrictedAuthorizer final : public Authorizer {
 public:
  Status Authorize(const http::Request&, const RequestEnv&) const override { return {}; }
};

// Signed-in (confirmed) users.
class UserAuthorizer final : public Authorizer {
 public:
  Status Authorize(const http::Request& r, const RequestEnv& env) const override;
};

// Publishers and administrators; an unknown role text fails with
// "Unrecognized auth role.".
class PublisherAuthorizer final : public Authorizer {
 public:
  Status Authorize(const http::Request& r, const RequestEnv& env) const override;
};

// Whether user (null: anonymous) may use the content item: none, or
// ErrLockedContent / ErrUnauthorizedAccess.
class AppSpecAuthorizer {
 public:
  virtual ~AppSpecAuthorizer() = default;
  [[nodiscard]] virtual Status Authorize(const store::UserRecord* user, const worker::AppSpec& spec,
                                         bool enforceLocked) const = 0;
};

// The server's, over the content permission checker. A failed role lookup
// is logged and refused.
std::shared_ptr<AppSpecAuthorizer> NewAppSpecAuthorizer(std::shared_ptr<const api::permissions::PermissionChecker> checker,
                                                         std::shared_ptr<zqlog::Logger> logger);
// The engine runner's: allows everything.
std::shared_ptr<AppSpecAuthorizer> NewEngineAppSpecAuthorizer();

// The viewer as content processes see it.
struct SimpleCredentials {
  std::string User;
  std::vector<std::string> Groups;
  // {"user":...,"groups":[...]}, groups never null.
  std::string JSON() const;
};

// The user's group listing, a view of the store.
class SimpleCredentialsStore {
 public:
  virtual ~SimpleCredentialsStore() = default;
  [[nodiscard]] virtual Result<std::vector<store::GroupRecord>> ListUserGroups(int64_t userId) = 0;
};

// Names by Authorization.ContentCredentialsUseGUID / UseDN of the current
// configuration. No confirmed user: no credentials, no error.
[[nodiscard]] Result<std::optional<SimpleCredentials>> AuthUserIdToSimpleCreds(SimpleCredentialsStore& store,
                                                                              const RequestEnv& env);

class CredentialsFactory {
 public:
  virtual ~CredentialsFactory() = default;
  [[nodiscard]] virtual Result<std::string> GetCredentials(const http::Request& r, const RequestEnv& env) = 0;
};

// The server's: the credentials JSON of the request's user, "" without one.
std::shared_ptr<CredentialsFactory> NewSimpleCredentialsFactory(std::shared_ptr<SimpleCredentialsStore> store);
// The engine runner's: the "Brisca-Server-Credentials" header as it came.
std::shared_ptr<CredentialsFactory> NewStringCredentialsFactory();

}  // namespace halyard::services::common
