/*
 * Decides who may make a request or use a content item, and builds the viewer identity handed to
 * content processes. The request authorizers look only at the user in the RequestEnv, while the
 * content authorizer weighs the item's access type, lock and required role and asks the permission
 * checker only when those do not settle it. Credentials come either from the user and the group
 * store, as JSON, or straight from a request header. The concrete classes are private to this file
 * and reached through the New functions.
 */
#include "services/common/authorizers.h"

#include "auth/authroles/auth_role.h"
#include "config/configuration.h"
#include "services/errors.h"

#include "util/blocking.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::services::common {

using auth::authroles::AppRole;

Status UserAuthorizer::Authorize(const http::Request&, const RequestEnv& env) const {
  if (env.User() == nullptr) return Unexpected(ErrUnauthorizedAccess);
  return {};
}

// Refuses only the viewer role, so any other role that AuthRoleFromString recognises passes. A
// role text it cannot parse returns the parser's error, not ErrUnauthorizedAccess.
Status PublisherAuthorizer::Authorize(const http::Request&, const RequestEnv& env) const {
  const store::UserRecord* user = env.User();
  if (user == nullptr) return Unexpected(ErrUnauthorizedAccess);
  HY_TRY_ASSIGN(auto role, auth::authroles::AuthRoleFromString(user->UserRole));
  if (role == auth::authroles::AuthRoleViewer) return Unexpected(ErrUnauthorizedAccess);
  return {};
}

namespace {

class appSpecAuthorizer final : public AppSpecAuthorizer {
 public:
  appSpecAuthorizer(std::shared_ptr<const api::permissions::PermissionChecker> checker,
                    std::shared_ptr<zqlog::Logger> logger)
      : checker_(std::move(checker)), logger_(std::move(logger)) {}

  // Runs from the cheapest test to the dearest: open access, then sign-in, then the role lookup. A
  // lock is reported only once the caller has met the access rule of that stage, so a user without
  // a grant on a locked "acl" item gets ErrUnauthorizedAccess and does not learn of the lock.
  Status Authorize(const store::UserRecord* user, const worker::AppSpec& spec, bool enforceLocked) const override {
    const bool locked = enforceLocked && spec.Locked;
    const bool viewerNeeded = spec.AuthRole == AppRole::Viewer;
    if (spec.AccessType == "all" || spec.SkipAuth) {
      if (locked) return Unexpected(ErrLockedContent);
      // Open access grants the viewer role and no more. An item that requires editor falls
      // through, so an anonymous caller is refused just below and a signed-in one needs a
      // sufficient role.
      if (viewerNeeded) return {};
    }
    if (user == nullptr) return Unexpected(ErrUnauthorizedAccess);
    if (spec.AccessType == "logged_in") {
      if (locked) return Unexpected(ErrLockedContent);
      if (viewerNeeded) return {};
    }
    // Reached by signed-in users when the access type is neither "all" nor "logged_in", or when
    // the item requires something other than the viewer role.
    auto effective =
        checker_->EffectiveUserAppRole(spec.Id, spec.VariantId, *user, spec.OwnerPrincipalId, spec.AccessType, spec.AuthRole);
    if (!effective) {
      // No answer yet: the step runs again off the I/O thread.
      if (errors::Is(effective.error(), util::ErrWouldBlock)) return Unexpected(effective.error());
      // The cause goes to the log only; the caller sees the same refusal as for a missing grant.
      logger_->Errorf("access prohibited due to appspec authorization error: %v", effective.error());
      return Unexpected(ErrUnauthorizedAccess);
    }
    // A smaller AppRole value is the stronger role, so the granted value must not exceed the
    // required one. Editor required with viewer granted fails, while viewer required with owner
    // granted passes. Reordering the enum would change who gets in.
    if (static_cast<int>(spec.AuthRole) >= static_cast<int>(*effective)) {
      if (locked) return Unexpected(ErrLockedContent);
      return {};
    }
    return Unexpected(ErrUnauthorizedAccess);
  }

 private:
  std::shared_ptr<const api::permissions::PermissionChecker> checker_;
  std::shared_ptr<zqlog::Logger> logger_;
};

class engineAppSpecAuthorizer final : public AppSpecAuthorizer {
 public:
  Status Authorize(const store::UserRecord*, const worker::AppSpec&, bool) const override { return {}; }
};

class simpleCredentialsFactory final : public CredentialsFactory {
 public:
  explicit simpleCredentialsFactory(std::shared_ptr<SimpleCredentialsStore> store) : store_(std::move(store)) {}
  // A failed group listing is returned as an error, so an empty string means that the request has
  // no user.
  Result<std::string> GetCredentials(const http::Request&, const RequestEnv& env) override {
    HY_TRY_ASSIGN(auto creds, AuthUserIdToSimpleCreds(*store_, env));
    if (!creds) return std::string();
    return creds->JSON();
  }

 private:
  std::shared_ptr<SimpleCredentialsStore> store_;
};

class stringCredentialsFactory final : public CredentialsFactory {
 public:
  // The header text is neither parsed nor checked, and the RequestEnv is ignored.
  Result<std::string> GetCredentials(const http::Request& r, const RequestEnv&) override {
    return r.Header.Get("Brisca-Server-Credentials");
  }
};

}  // namespace

std::shared_ptr<AppSpecAuthorizer> NewAppSpecAuthorizer(std::shared_ptr<const api::permissions::PermissionChecker> checker,
                                                         std::shared_ptr<zqlog::Logger> logger) {
  return std::make_shared<appSpecAuthorizer>(std::move(checker), std::move(logger));
}

std::shared_ptr<AppSpecAuthorizer> NewEngineAppSpecAuthorizer() { return std::make_shared<engineAppSpecAuthorizer>(); }

std::string SimpleCredentials::JSON() const {
  nlohmann::ordered_json j;
  j["user"] = User;
  // Starting from an explicit array makes a user without groups come out as [] and not null. The
  // ordered type keeps "user" ahead of "groups".
  j["groups"] = nlohmann::ordered_json::array();
  for (const auto& g : Groups) j["groups"].push_back(g);
  return util::MarshalJSON(j);
}

Result<std::optional<SimpleCredentials>> AuthUserIdToSimpleCreds(SimpleCredentialsStore& store, const RequestEnv& env) {
  const store::UserRecord* user = env.User();
  if (user == nullptr) return std::optional<SimpleCredentials>();
  HY_TRY_ASSIGN(auto groups, store.ListUserGroups(user->Id));
  // Read on every call, so a changed configuration applies to the next request. With no
  // configuration set, both switches are off and plain names are used.
  const auto cfg = config::Config();
  const bool useGUID = cfg && cfg->Authorization.ContentCredentialsUseGUID;
  const bool useDN = cfg && cfg->Authorization.ContentCredentialsUseDN;
  // GUID wins when both switches are on. A record without a valid DN falls back to its plain name,
  // so one result can mix DNs and plain names.
  auto name = [&](const store::GUID& guid, const store::NullString& dn, const std::string& plain) {
    if (useGUID) return guid.String();
    if (useDN && dn.Valid) return dn.String;
    return plain;
  };
  SimpleCredentials creds;
  creds.User = name(user->Guid, user->DN, user->Username);
  for (const auto& g : groups) creds.Groups.push_back(name(g.Guid, g.DN, g.Name));
  return std::optional<SimpleCredentials>(std::move(creds));
}

std::shared_ptr<CredentialsFactory> NewSimpleCredentialsFactory(std::shared_ptr<SimpleCredentialsStore> store) {
  return std::make_shared<simpleCredentialsFactory>(std::move(store));
}

std::shared_ptr<CredentialsFactory> NewStringCredentialsFactory() { return std::make_shared<stringCredentialsFactory>(); }

}  // namespace halyard::services::common
