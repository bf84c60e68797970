/*
 * Turns a signed token into the first administrator and its API key. CheckEnvironment prepares the
 * logger and takes the token from the header, CheckUser verifies the token and its claims, and
 * Handle calls create() and answers with the key. Each step uses members filled by the one before,
 * so the order is fixed. The user and its fields come from injected providers, while the store
 * decides whether this is still the first user.
 */
#include "api/bootstrap/bootstrap.h"

#include <algorithm>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/value_json.h"
#include "auditing/audit.h"
#include "auth/providers/providerkey/providerkey.h"
#include "store/apikeys.h"
#include "store/users.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/random.h"

namespace halyard::api::bootstrap {
namespace {

// A token's claims are compared with these three values exactly, case included, so changing one
// locks out installers that still send the old value.
constexpr std::string_view kIssuer = "dockhand-python";
constexpr std::string_view kAudience = "dockhand";
constexpr std::string_view kScope = "bootstrap";
// No user is signed in here, so the audit rows name this system actor. The tests find the rows by
// this text.
const store::AuditActorSystem kActor{"Initial admin bootstrap endpoint"};

class defaultUserFieldProvider final : public UserFieldProvider {
 public:
  Result<std::string> GenerateRandomPassword() const override {
    HY_TRY_ASSIGN(std::string bytes, util::CryptoRandomBytes(512));
    return util::HexEncode(bytes);
  }
  Result<store::ProviderKey> GenerateRandomProviderKey() const override {
    HY_TRY_ASSIGN(std::string key, auth::providers::providerkey::GenerateRandomProviderKey());
    return store::ProviderKey(std::move(key));
  }
};

class defaultUserProvider final : public UserProvider {
 public:
  explicit defaultUserProvider(std::shared_ptr<const UserFieldProvider> fields) : fields_(std::move(fields)) {}
  // A failure of either random field ends the call, so a half-filled user never reaches the store.
  Result<store::UserRecord> GenerateUser() const override {
    store::UserRecord u;
    HY_TRY_ASSIGN(u.Password, fields_->GenerateRandomPassword());
    HY_TRY_ASSIGN(u.ProviderKey, fields_->GenerateRandomProviderKey());
    u.Username = "__bootstrap_admin__";
    // create() copies this role to the API key as well.
    u.UserRole = "administrator";
    u.Confirmed = true;
    u.Locked = false;
    return u;
  }

 private:
  std::shared_ptr<const UserFieldProvider> fields_;
};

// The token of the Authorization header; any fault of the header is 166
// and, unlike the claim checks, not logged.
struct demandsJWT {
  std::string Token;
  Status Setup(const Context& ctx) {
    // A missing header goes through the same extraction as a malformed one, and the extractor's
    // own error is dropped in favour of 166.
    auto token = auth::jwt::ExtractFromHeader(apicontext::AuthHeader(ctx).value_or(""));
    if (!token) return std::unexpected(NewApiUserError(166));
    Token = std::move(*token);
    return {};
  }
};

class bootstrapEndpoint final : public router::invoker::BasicLayeredEndpoint {
 public:
  bootstrapEndpoint(std::shared_ptr<store::Store> store, std::shared_ptr<const auth::jwt::Parser> parser,
                    std::shared_ptr<const UserProvider> users)
      : store_(std::move(store)), parser_(std::move(parser)), users_(std::move(users)) {}

  Status CheckEnvironment(const Context& ctx) override {
    // refuse() writes through the logger this sets up, so it must precede CheckUser.
    HY_TRY(correlation_.Setup(ctx));
    return jwt_.Setup(ctx);
  }

  Status CheckUser(const Context&) override {
    // Nothing in the claims is looked at until parsing has succeeded. A token that is expired or
    // not yet valid has to be refused here too, since the checks below compare no times.
    auto claims = parser_->ParseToken(jwt_.Token);
    if (!claims) return refuse("Unable to parse token: %s", claims.error().Message());
    const auth::jwt::CustomClaims& c = *claims;
    if (c.Issuer != kIssuer) return refuse("Token issuer %q does not match expected issuer %q.", c.Issuer, kIssuer);
    // Exactly one audience is accepted: ["dockhand", "other"] is refused although it contains the
    // right one. The size is tested first, which also keeps the index off an empty list.
    if (c.Audience.size() != 1 || c.Audience[0] != kAudience) {
      return refuse("Token audience %q does not match expected audience %q.", c.Audience, kAudience);
    }
    if (c.Info.Scope != kScope) {
      return refuse("Token scope %q does not match expected scope %q.", c.Info.Scope, kScope);
    }
    // Both times must be present, so a token without an expiry is refused even when its signature
    // is good.
    if (!c.IssuedAt) return refuse("Token 'issued at' is not specified.");
    if (!c.ExpiresAt) return refuse("Token 'expires at' is not specified.");
    return {};
  }

  ApiResult Handle() override {
    ApiResult r;
    Status made = create();
    if (!made) {
      r.Err = made.error();
      return r;
    }
    // create() never assigns key_.Key itself; it is filled while CreateKey stores the record, so
    // it can be read only after create() has succeeded.
    r.Json = RawJSONValue("{\"api_key\":" + util::JSONQuote(key_.Key) + "}");
    return r;
  }

 private:
  // The reason goes to the log alone. The client gets the same 166 whichever claim failed.
  template <class... A>
  Status refuse(std::string_view format, const A&... args) {
    correlation_.CorrelationIDLogger->Errorf(format, args...);
    return std::unexpected(NewApiUserError(166));
  }

  // The first look at the users costs nothing once any exist (the store
  // caches that); the decision that counts is taken again under the
  // creation's lock, so of two bootstraps at once only one stores a user,
  // and the key is written in the same transaction, so a failure leaves
  // no administrator without a key behind.
  Status create() {
    HY_TRY_ASSIGN(bool none, store::NoUsers(*store_));
    if (!none) return std::unexpected(NewApiUserError(165));
    HY_TRY_ASSIGN(user_, users_->GenerateUser());
    auto onlyFirst = [](bool noUsers, store::UserRecord&) -> Status {
      if (!noUsers) return std::unexpected(NewApiUserError(165));
      return {};
    };
    // This needs the stored user, because the key's UserId is the id given to it. It must write
    // through tx and not through store_, or the key would fall outside the transaction.
    auto withKey = [this](store::Store& tx, const store::UserRecord& u) -> Status {
      key_.Name = "initial_admin";
      key_.UserId = u.Id;
      key_.UserRole = u.UserRole;
      key_.Type = store::APIKeyTypeUser;
      return store::CreateKey(tx, key_);
    };
    HY_TRY(store::CreateUserRecordChecked(*store_, user_, onlyFirst, withKey));
    // Auditing comes after the transaction has succeeded, so a refused or failed bootstrap records
    // neither action.
    auditing::AuditBySystem(*store_, kActor, store::AuditAction::AddUser, {{"object", &user_}},
                            user_.AuditDisplayName());
    // The key's entry also carries its owner's id and role, which withKey set.
    auditing::AuditBySystem(*store_, kActor, store::AuditAction::AddApiKey, {{"object", &key_}}, key_.Name,
                            key_.Id.Underlying(), static_cast<int64_t>(key_.UserId), key_.UserRole);
    return {};
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const auth::jwt::Parser> parser_;
  std::shared_ptr<const UserProvider> users_;
  apicontext::DemandsCorrelationID correlation_;
  demandsJWT jwt_;
  store::UserRecord user_;
  store::APIKeyRecord key_;
};

}  // namespace

std::shared_ptr<const UserFieldProvider> NewDefaultUserFieldProvider() {
  return std::make_shared<defaultUserFieldProvider>();
}

// Taking the fields as a parameter lets a caller supply predictable values; the overload without
// one uses the random defaults.
std::shared_ptr<const UserProvider> NewUserProvider(std::shared_ptr<const UserFieldProvider> fields) {
  return std::make_shared<defaultUserProvider>(std::move(fields));
}

std::shared_ptr<const UserProvider> NewUserProvider() { return NewUserProvider(NewDefaultUserFieldProvider()); }

std::shared_ptr<const auth::jwt::Parser> NewBootstrapParser(auth::jwt::SymmetricKey secret) {
  // Verification is by HMAC only, so a token that names RS256 or none is refused.
  return std::make_shared<auth::jwt::DefaultParser>(
      std::make_shared<auth::jwt::HMACVerificationProvider>(std::move(secret)));
}

router::invoker::LayeredEndpointFactory NewBootstrapEndpointFactory(std::shared_ptr<store::Store> store,
                                                                    std::shared_ptr<const auth::jwt::Parser> parser,
                                                                    std::shared_ptr<const UserProvider> users) {
  // The store, parser and user provider are shared between endpoints, whereas the token, user and
  // key are members of a single one.
  return router::invoker::LayeredFactoryOf<bootstrapEndpoint>(std::move(store), std::move(parser), std::move(users));
}

}  // namespace halyard::api::bootstrap
