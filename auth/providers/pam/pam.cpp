/*
 * Turns a user name and password into a stored user in two stages: a helper process gives the PAM
 * verdict, then the host account's UID selects, migrates or creates the user record. Form logins
 * pass a challenge first and a post-login enforcer and password cache afterwards, while Basic
 * logins go straight to the shared path in authenticate. The service name and the registration
 * switch are fixed when the provider is built, so a change of those settings needs a new provider.
 * Refusals carry API error 30; a failed helper or store keeps its own error.
 */
#include "auth/providers/pam/pam.h"

#include <pwd.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/login/login.h"
#include "logger/debug/regions.h"
#include "logger/logger_writer.h"
#include "project/project.h"
#include "store/identity_config.h"
#include "store/username_availability.h"
#include "store/users.h"
#include "util/blocking.h"
#include "util/capture.h"
#include "util/exit_status.h"
#include "util/fmt.h"

extern char** environ;

namespace halyard::auth::providers::pam {

namespace {

using baseprovider::Settings;

// One code serves a wrong challenge answer, malformed Basic credentials, a rejected password and a
// user that may not be created, so the caller cannot tell these apart by code.
Unexpected refused() { return Unexpected(api::NewApiUserError(30)); }

// Separates "no such record" from a store that failed. The lookups below move on to the next key,
// or to creation, on this code alone.
bool isNotFound(const Error& err) { return api::IsApiErrorCode(err, 4); }

// Each line of a stream as one info entry with the helper's field.
void logOutput(const std::string& out, const std::string& err) {
  auto [stdoutW, stderrW] = logger::NewLoggerWriters(zqlog::DefaultLogger()->WithField("subprocess", "corvel-pam"));
  if (!out.empty()) (void)stdoutW->Write(out);
  if (!err.empty()) (void)stderrW->Write(err);
  (void)stdoutW->Close();
  (void)stderrW->Close();
}

class corvelPamRunner final : public PamRunner {
 public:
  explicit corvelPamRunner(Duration limit) : limit_(limit) {}

  Result<bool> Authenticate(std::string_view service, std::string_view username,
                            std::string_view password) override {
    // Tested before any process is started, so a caller on an I/O thread loses nothing and can
    // repeat the call where blocking is allowed.
    if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
    util::Command cmd;
    cmd.path = project::Path("ext/corvel-pam");
    // The helper takes the user name before the service, the reverse of this method's parameter
    // order. The first element is the program's own path, as argv[0] conventionally is.
    cmd.args = {cmd.path, std::string(username), std::string(service)};
    for (char** e = environ; *e != nullptr; ++e) cmd.env.emplace_back(*e);
    if (Settings()->Server.RemoveHalyardEnvVars) cmd.env = util::RemoveHalyardEnvVars(cmd.env);
    // Added after the filter above, so the filter cannot remove it.
    cmd.env.emplace_back("ZQ_LOGGER_TYPE=stderr");
    util::CmdKillOnExit(cmd, SIGKILL);
    // A module's own children (pam_exec) end with the helper at the limit.
    util::CmdOwnProcessGroup(cmd);

    util::SyncBuffer out, err;
    // The password reaches the helper on its standard input only, never on
    // its command line or in its environment, which other users can read.
    Status ran = util::RunCaptured(cmd, std::string(password), util::CaptureBuffers{&out, &err, nullptr}, limit_);
    // Logged before the result is examined, so the helper's messages are kept for accepted,
    // rejected and killed runs alike.
    logOutput(out.String(), err.String());
    if (ran) return true;
    // A hung module would otherwise hold the login, and its thread, for ever.
    if (errors::Is(ran.error(), util::ErrTimeLimit)) {
      return Unexpected(Errorf("corvel-pam did not finish within %s", DurationString(limit_)));
    }
    // Exit status 1 is the helper's way to say "rejected". Any other failure, such as status 2 or
    // a death by signal, is an error and not a verdict, so a broken helper is not reported as a
    // wrong password.
    if (auto [code, exited] = util::ExitCodeFromError(ran.error()); exited && code == 1) return false;
    return Unexpected(Errorf("corvel-pam: %w", ran.error()));
  }

 private:
  Duration limit_;
};

}  // namespace

std::shared_ptr<PamRunner> NewCorvelPamRunner(Duration limit) { return std::make_shared<corvelPamRunner>(limit); }

Result<UnixUser> LookupUnixUser(std::string_view name) {
  // getpwnam_r needs a terminating null, which a string_view does not promise.
  const std::string n(name);
  // The strings that pw points to live in this buffer. An entry too big for it makes the call
  // return ERANGE, which ends as a lookup error below.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found);
  // getpwnam_r returns the error number itself, so errno is not consulted. An unknown name is the
  // other case: rc is 0 and found stays null.
  if (rc != 0) return Unexpected(Errorf("cannot look up user %q: %s", n, std::strerror(rc)));
  if (found == nullptr) return Unexpected(Errorf("unknown user %q", n));
  // Both fields are copied into strings, since pw_name points into buf, which ends with this
  // function. UID 1001 becomes "1001", and later the key "_pam_uid_1001".
  return UnixUser{std::to_string(found->pw_uid), found->pw_name};
}

// The base class is initialised before the members, so it can still use store before store_ moves
// from it. A null challenge enforcer, runner or lookup is replaced by the default, while a null
// enforcer stays null and is skipped at login.
AuthProvider::AuthProvider(std::shared_ptr<store::Store> store,
                           std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
                           std::shared_ptr<challenge::Enforcer> challengeEnforcer, std::shared_ptr<PamRunner> runner,
                           UnixUserLookup lookup)
    : ProviderBase(std::make_shared<baseprovider::DatabaseUsers>(store),
                   baseprovider::NewDatabaseLocalGroups(store, Settings()->Authorization.UserGroups)),
      store_(std::move(store)),
      enforcer_(std::move(enforcer)),
      challengeEnforcer_(challengeEnforcer ? std::move(challengeEnforcer) : challenge::GetChallengeEnforcer()),
      runner_(runner ? std::move(runner) : NewCorvelPamRunner()),
      lookup_(lookup ? std::move(lookup) : UnixUserLookup(LookupUnixUser)),
      service_(Settings()->PAM.Service),
      allowCreate_(Settings()->PAM.RegisterOnFirstLogin),
      debug_(zqlog::NewDebugLogger(logger::debug::PAM)) {}

// The empty service is rejected here and not in the constructor, so code that builds an
// AuthProvider directly has to supply a service name itself.
Result<std::shared_ptr<AuthProvider>> NewAuthProvider(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<authcontext::PostLoginEnforcer> enforcer) {
  const std::string service = Settings()->PAM.Service;
  if (service.empty()) return Unexpected(errors::New("pam: The Service property must be defined"));
  zqlog::DefaultLogger()->Infof("pam: Using the '%s' service", service);
  return std::make_shared<AuthProvider>(std::move(store), std::move(enforcer), challenge::GetChallengeEnforcer());
}

authcontext::ProviderAttributes AuthProvider::Attributes() {
  auto cfg = Settings();
  // The sudo settings come from the PAM section, not from the Password section.
  authcontext::ProviderAttributes a =
      baseprovider::CredentialAttributes(*cfg, cfg->PAM.WebSudoMode, cfg->PAM.WebSudoModeDuration.Get());
  a.User.ExternalUserData = true;
  a.Group = GroupAttributes();
  // The name is the host account's.
  a.Profile.UsernameEditableBy = authcontext::NewUserInfoEditableByFromType("provider");
  return a;
}

Status AuthProvider::HandleLogin(project::ResponseWriter&, const authcontext::Request& r,
                                 authcontext::LoginResult& result) {
  if (r.Method == "GET") return baseprovider::RedirectToLoginPage(r, result);
  login::Attempt attempt;
  HY_TRY(login::ParseAttempt(r, attempt));
  // Recorded before the challenge and PAM run, so a failed attempt still carries the name that was
  // tried.
  result.AttemptUsername = attempt.Username;
  // Checked for every user: the stack behind PAM may have no lockout of
  // its own, so the challenge is what slows a guessing client down.
  auto passed = challengeEnforcer_->Enforce(attempt.ChallengeId, attempt.ChallengeResponse);
  if (!passed) return Unexpected(api::NewApiUserError(1));
  if (!*passed) return refused();

  HY_TRY_ASSIGN(store::UserRecord user, authenticate(attempt.Username, attempt.Password));
  // Set before the enforcer runs, whereas AuthUserId is set at the very end. A user the enforcer
  // turns away therefore leaves AuthUser filled in and AuthUserId untouched.
  result.AuthUser = user;
  if (enforcer_) HY_TRY(enforcer_->Enforce(user));
  debug_->Debugf("Successfully authenticated %s against PAM service %s as user %d", attempt.Username, service_,
                 user.Id);
  // Comes after the enforcer, so the password of a locked user is not kept. A failed save fails
  // the whole login. The cache is null until SetPassCache is called.
  if (cacher_) HY_TRY(cacher_->Save(attempt.Username, attempt.Password));
  result.AuthUserId = user.Id;
  result.ResultBody = "{}";
  return Ok();
}

Result<std::optional<store::UserRecord>> AuthProvider::AuthenticatedUser(const authcontext::Request& r) {
  // Two layers: an error means malformed credentials, and an empty optional means the request has
  // none, which is a success without a user.
  auto attempt = login::BasicAttempt(r);
  if (!attempt) return refused();
  if (!attempt->has_value()) return std::optional<store::UserRecord>();
  HY_TRY_ASSIGN(store::UserRecord user, authenticate((*attempt)->Username, (*attempt)->Password));
  return std::optional<store::UserRecord>(std::move(user));
}

Result<store::UserRecord> AuthProvider::authenticate(std::string_view username, std::string_view password) {
  debug_->Debugf("Attempting to authenticate %s against PAM service %s", username, service_);
  auto user = checked(username, password);
  // ErrWouldBlock says the check could not run on this thread, not that the login failed, so it is
  // passed up without an error in the log.
  if (!user && !errors::Is(user.error(), util::ErrWouldBlock)) {
    debug_->Debugf("Failed to authenticate %s against PAM service %s: %v", username, service_, user.error().Message());
    zqlog::DefaultLogger()->Errorf("pam: Failed to authenticate %s against PAM service %s: %v", username, service_,
                                   user.error().Message());
  }
  return user;
}

Result<store::UserRecord> AuthProvider::checked(std::string_view username, std::string_view password) {
  HY_TRY_ASSIGN(bool accepted, runner_->Authenticate(service_, username, password));
  if (!accepted) return refused();
  auto account = lookup_(username);
  // Any lookup failure leads here, an unknown name as well as a database error, because PAM has
  // already accepted the password.
  if (!account) {
    debug_->Debugf("Could not look up Unix user for %s, falling back to username-based lookup: %v", username,
                   account.error().Message());
    return byName(username);
  }
  return byUid(username, *account);
}

// Tries keys from the most to the least stable. For a typed "ALICE" whose account is alice with
// UID 1001 the order is "_pam_uid_1001", "_pam_u_ALICE", "_pam_u_alice", and then a new user under
// "_pam_uid_1001".
Result<store::UserRecord> AuthProvider::byUid(std::string_view username, const UnixUser& account) {
  const std::string uidKey = std::string(kUidKeyPrefix) + account.Uid;
  auto found = store::GetUserByProviderKey(*store_, store::ProviderKey(uidKey));
  if (found) {
    debug_->Debugf("Found existing user %s (id=%d) with UID-based provider key for UID %s", found->Username, found->Id,
                   account.Uid);
    return found;
  }
  // Going on after a store failure would treat an existing user as absent and could create a
  // second one.
  if (!isNotFound(found.error())) return Unexpected(found.error());

  HY_TRY_ASSIGN(auto moved, migrated(std::string(kNameKeyPrefix) + std::string(username), account,
                                     "Migrating user %s (id=%d) from username-based to UID-based provider key (UID %s)"));
  if (moved) return std::move(*moved);
  if (username != account.Name) {
    HY_TRY_ASSIGN(moved, migrated(std::string(kNameKeyPrefix) + account.Name, account,
                                  "Migrating user %s (id=%d) from canonical username-based to UID-based provider key "
                                  "(UID %s)"));
    if (moved) return std::move(*moved);
  }

  // An empty store overrides the registration switch, since otherwise nobody could become the
  // first administrator through this provider.
  HY_TRY_ASSIGN(bool empty, store::NoUsers(*store_));
  if (!allowCreate_ && !empty) return refused();
  debug_->Debugf("Authenticated %s (UID %s) but a local user does not exist; creating with UID-based provider key",
                 username, account.Uid);
  // Stores the host's spelling, not the typed one, so the user name does not depend on how the
  // first login was typed.
  return create(uidKey, account.Name);
}

// Gives an empty optional when no user has nameKey, which tells byUid to try the next step. The
// how text is a format that must take the user name, the id and the UID, in that order.
Result<std::optional<store::UserRecord>> AuthProvider::migrated(const std::string& nameKey, const UnixUser& account,
                                                                std::string_view how) {
  auto found = store::GetUserByProviderKey(*store_, store::ProviderKey(nameKey));
  if (!found) {
    if (isNotFound(found.error())) return std::optional<store::UserRecord>();
    return Unexpected(found.error());
  }
  debug_->Debugf(how, found->Username, found->Id, account.Uid);
  const store::ProviderKey uidKey(std::string(kUidKeyPrefix) + account.Uid);
  if (Status s = store::UpdateUserProviderKeyById(*store_, found->Id, uidKey); !s) {
    // The user can still log in under the old key; the move is retried on
    // the next login.
    zqlog::DefaultLogger()->Errorf("pam: Failed to migrate user %s to UID-based provider key: %v", found->Username,
                                   s.error().Message());
    return std::optional<store::UserRecord>(std::move(*found));
  }
  // The record was read before the update, so its key is brought into line by hand.
  found->ProviderKey = uidKey;
  return std::optional<store::UserRecord>(std::move(*found));
}

Result<store::UserRecord> AuthProvider::byName(std::string_view username) {
  const std::string key = std::string(kNameKeyPrefix) + std::string(username);
  auto found = store::GetUserByProviderKey(*store_, store::ProviderKey(key));
  // A hit and a real store error are both returned as they are; just "not found" goes on to
  // creation.
  if (found || !isNotFound(found.error())) return found;
  HY_TRY_ASSIGN(bool empty, store::NoUsers(*store_));
  if (!allowCreate_ && !empty) return refused();
  debug_->Debugf("Authenticated %s but a local user does not exist; creating", username);
  return create(key, username);
}

Result<store::UserRecord> AuthProvider::create(const std::string& key, std::string_view username) {
  store::UserRecord user;
  user.ProviderKey = store::ProviderKey(key);
  user.Username = std::string(username);
  user.Confirmed = true;
  const std::string defaultRole = Settings()->Authorization.DefaultUserRole.String();
  // Decided inside the creating transaction, so two first logins at once
  // make one administrator, not two.
  auto decide = [&](bool noUsers, store::UserRecord& u) -> Status {
    u.UserRole = noUsers ? "administrator" : defaultRole;
    return Ok();
  };
  store::StoreUsernames checker(*store_);
  // Runs before the insert, so a reserved or already taken name ends the login with the
  // validator's own error and no row is written.
  HY_TRY(users::usernames::ValidateUsername(checker, usernameValidator_, username, true));
  Status created = store::CreateUserRecordChecked(*store_, user, decide);
  // A login of the same account at the same moment may have created it.
  if (!created) return baseprovider::UserCreatedMeanwhile(*store_, created.error(), user.ProviderKey);
  auditing::AuditBySystem(*store_, store::AuditActorSystem{"Auth Provider"}, store::AuditAction::AddUser,
                          {{"object", &user}}, user.AuditDisplayName());
  return user;
}

}  // namespace halyard::auth::providers::pam
