/*
 * Checks a name and password against the stored users, from a login form or from HTTP Basic
 * credentials, and creates the first administrator of an empty database. Both login paths keep one
 * order: bound the password's length, look the user up, compare hashes, and only after a match ask
 * the post-login enforcer. The form path puts the challenge before the comparison and falls back
 * to temporary passwords, whose match is written by handleHashMatch. An unknown name and a wrong
 * password give the same API error, so the answer does not tell them apart.
 */
#include "auth/providers/password/password.h"

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/login/login.h"
#include "config/configuration.h"
#include "store/identity_config.h"
#include "store/temp_passwords.h"
#include "store/users.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/password_hash.h"

namespace halyard::auth::providers::password {

namespace {

// Counted from the login that matched a temporary password, not from when that password was
// issued.
constexpr auto kResetTokenLifetime = std::chrono::hours(2);

// The shared answer for an unknown name, a wrong password, a wrong challenge answer and malformed
// Basic credentials. Keep these on one code, or the reply reveals which step failed.
Unexpected refused() { return Unexpected(api::NewApiUserError(30)); }

using baseprovider::Settings;

}  // namespace

// The base class is initialised before the members, so it takes copies of store and the raw logger
// pointer before the moves below empty those parameters. That pointer is null when the caller gave
// no logger; the default is chosen only for logger_.
AuthProvider::AuthProvider(std::shared_ptr<store::Store> store,
                           std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
                           std::shared_ptr<challenge::Enforcer> challengeEnforcer, std::shared_ptr<zqlog::Logger> logger)
    : ProviderBase(std::make_shared<baseprovider::DatabaseUsers>(store),
                   baseprovider::NewDatabaseLocalGroups(store, Settings() && Settings()->Authorization.UserGroups,
                                                        logger.get())),
      store_(std::move(store)),
      enforcer_(std::move(enforcer)),
      challengeEnforcer_(challengeEnforcer ? std::move(challengeEnforcer) : challenge::GetChallengeEnforcer()),
      logger_(logger ? std::move(logger) : zqlog::DefaultLogger()) {}

Result<std::shared_ptr<AuthProvider>> NewAuthProvider(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<authcontext::PostLoginEnforcer> enforcer) {
  // Passes no logger, so the constructor falls back to the default one.
  return std::make_shared<AuthProvider>(std::move(store), std::move(enforcer), challenge::GetChallengeEnforcer());
}

authcontext::ProviderAttributes AuthProvider::Attributes() {
  // Unlike the constructor, this dereferences the settings unchecked, so a configuration must be
  // in place before the call.
  auto cfg = Settings();
  authcontext::ProviderAttributes a =
      baseprovider::CredentialAttributes(*cfg, cfg->Password.WebSudoMode, cfg->Password.WebSudoModeDuration.Get());
  a.Group = GroupAttributes();
  return a;
}

// Form login:
//  1. GET only redirects to the dashboard's login page with the query.
//  2. The JSON attempt; its parse failure as it is.
//  3-5. The user by name ignoring case (any failure: 30).
//  6. The challenge, for confirmed users. With "invalidate_password" set a
//     wrong answer still counts: only a temporary password can then log
//     the user in, so the flag opens no way around the challenge.
//  7-8. The stored hash, then the post-login checks.
//  9. Otherwise the valid temporary passwords, in order; the first match
//     is recorded.
//  10. The body {"password_expired": flag}.
Status AuthProvider::HandleLogin(project::ResponseWriter&, const authcontext::Request& r,
                                 authcontext::LoginResult& result) {
  // Returns before the body is parsed, so a GET touches neither the store nor the attempt's name.
  if (r.Method == "GET") return baseprovider::RedirectToLoginPage(r, result);
  login::Attempt attempt;
  HY_TRY(login::ParseAttempt(r, attempt));
  // Set ahead of every refusal below, so that the caller can tell whose login failed.
  result.AttemptUsername = attempt.Username;
  // Before the user is looked up, so the answer says nothing of the account.
  if (attempt.Password.size() > util::kMaxPasswordBytes) return Unexpected(api::NewPasswordTooLongError());

  auto user = store::GetUserByNameIgnoreCase(*store_, attempt.Username);
  if (!user) return refused();
  // Filled before any password is checked. A set AuthUser therefore does not mean a login;
  // AuthUserId, assigned at the very end, does.
  result.AuthUser = *user;

  bool challengeFailed = false;
  if (user->Confirmed) {
    auto passed = challengeEnforcer_->Enforce(attempt.ChallengeId, attempt.ChallengeResponse);
    // The enforcer itself failed, which is kept apart from a wrong answer: that one arrives as a
    // false value and gives 30.
    if (!passed) return Unexpected(api::NewApiUserError(1));
    if (!*passed) {
      if (!attempt.InvalidatePassword) return refused();
      challengeFailed = true;
    }
  }

  bool matched = false;
  // After a failed challenge the stored hash is not even compared. matched stays false, which
  // leads straight to the temporary passwords.
  if (!challengeFailed) {
    HY_TRY_ASSIGN(matched, util::CompareHashAndPassword(user->PasswordHash, attempt.Password));
  }
  if (matched) {
    // Asked only after a match, so a locked account shows its own error just to someone who knew
    // the password. A null enforcer means no checks.
    if (enforcer_) HY_TRY(enforcer_->Enforce(*user));
  } else {
    HY_TRY_ASSIGN(std::vector<std::string> hashes, store::ListValidTempPasswords(*store_, user->Id));
    bool tempMatched = false;
    for (const std::string& hash : hashes) {
      HY_TRY_ASSIGN(bool ok, util::CompareHashAndPassword(hash, attempt.Password));
      if (!ok) continue;
      // Must come before handleHashMatch: a user the enforcer rejects then gets no reset token and
      // is not confirmed.
      if (enforcer_) HY_TRY(enforcer_->Enforce(*user));
      // Hands on the stored hash that matched, not the typed password. With hashes of "one" and
      // "two" and the password "two", the first round continues and the second records its hash.
      HY_TRY(handleHashMatch(user->Id, hash));
      tempMatched = true;
      break;
    }
    if (!tempMatched) return refused();
  }

  result.AuthUserId = user->Id;
  nlohmann::ordered_json body;
  // Echoes the request's flag, whichever password matched: a stored password sent with the flag
  // and a right challenge answer also yields true.
  body["password_expired"] = attempt.InvalidatePassword;
  result.ResultBody = util::MarshalJSON(body);
  return Ok();
}

Status AuthProvider::handleHashMatch(int64_t userId, const std::string& hash) {
  // Both writes go through tx, not store_, so they stand or fall together; a failed token insert
  // returns before the user is confirmed.
  return store::InNewTransaction(*store_, [&](store::Store& tx) -> Status {
    HY_TRY(store::AddResetPasswordToken(tx, userId, hash, kResetTokenLifetime));
    return store::ConfirmUser(tx, userId);
  });
}

Result<std::optional<store::UserRecord>> AuthProvider::AuthenticatedUser(const authcontext::Request& r) {
  auto attempt = login::BasicAttempt(r);
  // Three outcomes: an error for malformed credentials, an empty optional when there are none, so
  // that the caller may try something else, and otherwise an attempt to check.
  if (!attempt) return refused();
  if (!attempt->has_value()) return std::optional<store::UserRecord>();
  // Ahead of the lookup, as in HandleLogin, so that the answer is the same whether or not the
  // account exists.
  if ((*attempt)->Password.size() > util::kMaxPasswordBytes) return Unexpected(api::NewPasswordTooLongError());
  auto user = store::GetUserByNameIgnoreCase(*store_, (*attempt)->Username);
  if (!user) return refused();
  HY_TRY_ASSIGN(bool matched, util::CompareHashAndPassword(user->PasswordHash, (*attempt)->Password));
  if (!matched) return refused();
  if (enforcer_) HY_TRY(enforcer_->Enforce(*user));
  return std::optional<store::UserRecord>(std::move(*user));
}

Status AuthProvider::SeedUsers() {
  // Makes the call repeatable at each start: once a user exists, the seed setting is not even
  // read.
  HY_TRY_ASSIGN(bool empty, store::NoUsers(*store_));
  if (!empty) return Ok();
  auto cfg = Settings();
  std::string seed = cfg->Database.SeedPassword.TryDecrypt(*logger_, cfg->Crypter().get());
  if (seed.empty()) {
    return Unexpected(errors::New("Database.SeedPassword must be set to seed the first administrator"));
  }
  // Checked ahead of hashing, because bcrypt works on at most 72 bytes; a seed of 73 is refused
  // instead of being hashed.
  if (seed.size() > util::kMaxPasswordBytes) {
    return Unexpected(Errorf("Database.SeedPassword must be at most %d bytes", static_cast<int>(util::kMaxPasswordBytes)));
  }
  HY_TRY_ASSIGN(std::string hash, util::GenerateFromPassword(seed, static_cast<int>(cfg->Password.BcryptCost)));
  store::UserRecord admin;
  admin.ProviderKey = store::ProviderKey(std::string(kSeedAdminProviderKey));
  admin.Email = std::string(kSeedAdminEmail);
  admin.Username = "admin";
  admin.FirstName = "Administrator";
  admin.LastName = "Smith";
  admin.PasswordHash = std::move(hash);
  admin.UserRole = "administrator";
  admin.CreatedTime = store::IdentityNow();
  admin.UpdatedTime = store::IdentityNow();
  // Has to precede the audit entry and the confirmation, which both use the stored record's id.
  HY_TRY(store::CreateUserRecord(*store_, admin));
  // The new administrator is both the actor and the object of the entry, as there is no other user
  // to name.
  auditing::AuditByUser(*store_, admin, store::AuditAction::AddUser, {{"object", &admin}}, admin.AuditDisplayName());
  HY_TRY(store::ConfirmUser(*store_, admin.Id));
  logger_->Infof("Created the initial administrator account %q", admin.Username);
  return Ok();
}

}  // namespace halyard::auth::providers::password
