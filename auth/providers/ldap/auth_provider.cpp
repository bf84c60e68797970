/*
 * Signs users in against the configured LDAP servers and keeps their database records in step. A
 * form login passes the challenge, tries the clients in order until one accepts the password, then
 * creates or updates the stored user and, if enabled, refreshes the group memberships. Basic
 * credentials take the same directory check but only find or create the user. Roles come from the
 * directory groups or from the role attribute, through one resolver used by both the create and
 * the update path. Directory errors are ranked across clients on a form login and turned into API
 * errors at the end.
 */
#include "auth/providers/ldap/auth_provider.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/providers/ldap/membership_refresh.h"
#include "auth/providers/usersupport/usersupport.h"
#include "store/username_availability.h"
#include "store/users.h"
#include "util/fmt.h"

namespace halyard::auth::providers::ldap {

// Means that the password was right but the user is in none of the section's permitted login
// groups.
const Error ErrUnauthorized = errors::New("Unauthorized");

namespace {

constexpr api::ApiErrorCode kInternal = 1;
constexpr api::ApiErrorCode kUsernameNotPermitted = 7;
// Also the answer to a failed challenge and to a prohibited username, so the client sees one and
// the same refusal.
constexpr api::ApiErrorCode kBadCredentials = 30;
constexpr api::ApiErrorCode kDirectoryFailure = 63;
constexpr api::ApiErrorCode kNotPermittedGroup = 98;
constexpr api::ApiErrorCode kProhibitedUsername = 107;

// A missing record can be reported in two ways, and both must count, or a first login would fail
// instead of creating the user.
bool notFound(const Error& err) { return api::IsApiErrorCode(err, 4) || errors::Is(err, store::ErrorNotFound); }

// The sizes are compared first because std::equal would read past a shorter b. The bytes are taken
// as unsigned since tolower is undefined for negative values.
bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Keeps the error of the attempt that got furthest; on a tie the later one wins. A wrong password
// on the first server (2) followed by an unreachable second one (1) still reports the wrong
// password.
Error getErrorClosestToSuccess(const std::optional<Error>& kept, const Error& next) {
  if (kept && errorPriority(next) < errorPriority(*kept)) return *kept;
  return next;
}

// The four warnings differ in whether a role value arrived and whether the user is new (default
// role) or already stored (role retained). Their arguments are filled in by position, so text and
// call must change together.
constexpr const char* kDefaultRoleWarning =
    "Warning: The role value '%s' from the role attribute '%s' for user '%s' was received from the LDAP server. The "
    "role value does not correspond to any configured role mappings. The user will be assigned the default role. "
    "Verify that the role attribute is correct, that desired role mappings have been added to the Orvane Halyard "
    "configuration file, and/or that the user's LDAP record contains a valid value for the role attribute.\n";
constexpr const char* kNoRoleDefaultWarning =
    "Warning: No value was specified for the role attribute '%s' by the LDAP server for user '%s'. Assigning the "
    "user the default role. Verify that the role attribute is correct, that desired role mappings have been added to "
    "the Orvane Halyard configuration file, and/or that the user's LDAP record contains a valid value for the role "
    "attribute. See the Automatic User Role Mapping section of the Admin Guide for your LDAP vendor for more "
    "information.\n";
constexpr const char* kNoRoleRetainWarning =
    "Warning: No value was specified for the role attribute '%s' by the LDAP server for user '%s'. Retaining the "
    "existing role of '%s'. Verify that the role attribute is correct, that desired role mappings have been added to "
    "the Orvane Halyard configuration file, and/or that the user's LDAP record contains a valid value for the role "
    "attribute. See the Automatic User Role Mapping section of the Admin Guide for your LDAP vendor for more "
    "information.\n";
constexpr const char* kRetainRoleWarning =
    "Warning: The role value '%s' from the role attribute '%s' for user '%s' was received from the LDAP server. The "
    "role value does not correspond to any configured role mappings. The user's previous role of '%s' will be "
    "retained. Verify that the role attribute is correct, that desired role mappings have been added to the Orvane "
    "Halyard configuration file, and/or that the user's LDAP record contains a valid value for the role attribute. "
    "See the Automatic User Role Mapping section of the Admin Guide for your LDAP vendor for more information.\n";

// The answer to a failed login, by the error table of the login.
Error loginError(const Error& err, const std::string& username) {
  // The order matters: the prohibited username is itself an API error, so it must be caught before
  // the line that lets API errors through. What is left, such as a connection failure, is logged
  // and answered as a directory failure.
  if (errors::Is(err, ErrInvalidCreds)) return api::NewApiUserError(kBadCredentials);
  if (api::IsApiErrorCode(err, kProhibitedUsername)) {
    zqlog::DefaultLogger()->Errorf("The username '%s' is not allowed: %s", username, err.Message());
    return api::NewApiUserError(kBadCredentials);
  }
  if (errors::Is(err, ErrUnauthorized)) {
    zqlog::DefaultLogger()->Errorf("Authenticated user is not a member of any permitted group");
    return api::NewApiUserError(kNotPermittedGroup);
  }
  if (api::AsApiError(err) != nullptr) return err;
  zqlog::DefaultLogger()->Errorf("Unable to verify credentials: %s", err.Message());
  return api::NewApiUserError(kDirectoryFailure);
}

}  // namespace

// Higher means closer to a successful login: 4 for a right password without a permitted group,
// down to 1 for errors that say nothing about the user.
int errorPriority(const Error& err) {
  if (errors::Is(err, ErrUnauthorized)) return 4;
  if (api::IsApiErrorCode(err, kProhibitedUsername)) return 3;
  if (errors::Is(err, ErrInvalidCreds)) return 2;
  return 1;
}

store::UserRecord userAsStoreUser(const zqlog::DebugLogger& debugLogger, const User& user) {
  store::UserRecord r;
  r.ProviderKey = store::ProviderKey(user.UniqueId);
  r.DN = store::NewNullString(user.DN, true);
  r.Email = user.Email;
  r.Username = user.Username;
  r.FirstName = user.FirstName;
  r.LastName = user.LastName;
  r.UserRole = user.Role;
  // The default role stands in only when the attribute was empty. The update path fills in the
  // stored role beforehand, so a known user never gets the default here.
  if (r.UserRole.empty()) {
    r.UserRole = baseprovider::Settings()->Authorization.DefaultUserRole.String();
    debugLogger.Debugf("no user role provided by LDAP, setting role to %s", r.UserRole);
  }
  // The update path builds this record too but copies only chosen fields from it, so a stored
  // user's creation time is kept.
  r.CreatedTime = std::chrono::system_clock::now();
  r.UpdatedTime = std::chrono::system_clock::now();
  r.Confirmed = true;
  return r;
}

// Takes over directory values that are neither empty nor equal, so a missing attribute never
// erases a local one. Returns whether anything changed; role and provider key are left alone.
bool updateUserProfile(store::UserRecord& local, const store::UserRecord& directory) {
  bool changed = false;
  auto merge = [&](std::string& into, const std::string& from) {
    if (!from.empty() && from != into) {
      into = from;
      changed = true;
    }
  };
  merge(local.Username, directory.Username);
  merge(local.FirstName, directory.FirstName);
  merge(local.LastName, directory.LastName);
  merge(local.Email, directory.Email);
  merge(local.DN.String, directory.DN.String);
  return changed;
}

// The base is initialised before the members, so core is still filled when its store and groups
// are read; only afterwards is it moved into core_.
AuthProvider::AuthProvider(std::shared_ptr<Provider> core, std::shared_ptr<challenge::Enforcer> challengeEnforcer,
                           std::shared_ptr<users::Nameservice> nameservice)
    : ProviderBase(std::make_shared<baseprovider::DatabaseUsers>(core->Store), core->DatabaseGroups),
      core_(std::move(core)),
      challengeEnforcer_(std::move(challengeEnforcer)),
      nameservice_(std::move(nameservice)) {}

Result<std::shared_ptr<AuthProvider>> NewAuthProvider(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
                                                      std::shared_ptr<users::Nameservice> nameservice) {
  Result<NewProviderResult> made = NewProvider(std::move(store), std::move(enforcer));
  if (!made) return Unexpected(made.error());
  // A preflight problem arrives inside a successful result and has to be checked separately; here
  // it stops the construction as well.
  if (made->preflight) return Unexpected(*made->preflight);
  return std::make_shared<AuthProvider>(std::move(made->provider), challenge::GetChallengeEnforcer(),
                                        std::move(nameservice));
}

// On entry the user's role holds the raw attribute value, on return the resolved role; the result
// tells whether a mapping matched. The role is overwritten even without a match, so callers pass a
// copy and decide for themselves whether to take it.
bool AuthProvider::ResolveRole(store::UserRecord& user) {
  std::shared_ptr<const config::Configuration> cfg = baseprovider::Settings();
  if (cfg->Authorization.UserRoleGroupMapping) {
    user.UserRole = cfg->Authorization.DefaultUserRole.String();
    bool matched = false;
    for (const usersupport::Mapping& m : usersupport::GetUserRoleMapping()) {
      // A mapping without groups can match nobody and is skipped without asking the groups helper.
      if (m.Matches.empty()) continue;
      // The loop goes on after a match, so the last matching mapping wins: with viewer listed
      // before publisher, a member of both groups becomes publisher.
      if (core_->groupsHelper->IsUserMemberOfAny(user.ProviderKey.String(), m.Matches)) {
        user.UserRole = m.Role.String();
        matched = true;
        core_->debugLogger->Debugf("Matched at least one group as role '%s'", m.Role.String());
      }
    }
    return matched;
  }
  auto [role, matched] = cfg->Authorization.UserRoleMapping
                             ? usersupport::MapUserRole({user.UserRole}, *core_->debugLogger)
                             : usersupport::MatchUserRole(user.UserRole, *core_->debugLogger);
  user.UserRole = role.String();
  return matched;
}

Status AuthProvider::HandleLogin(project::ResponseWriter&, const authcontext::Request& r,
                                 authcontext::LoginResult& result) {
  if (r.Method == "GET") return baseprovider::RedirectToLoginPage(r, result);
  login::Attempt attempt;
  HY_TRY(login::ParseAttempt(r, attempt));
  // Set before the challenge and the directory are asked, so a refused login still carries the
  // name that was tried.
  result.AttemptUsername = attempt.Username;
  // A challenge that can't be checked is an internal error, while a wrong answer looks like a
  // wrong password. Either way no directory is contacted.
  Result<bool> passed = challengeEnforcer_->Enforce(attempt.ChallengeId, attempt.ChallengeResponse);
  if (!passed) return Unexpected(api::NewApiUserError(kInternal));
  if (!*passed) return Unexpected(api::NewApiUserError(kBadCredentials));

  Result<store::UserRecord> user = authenticate(attempt);
  if (!user) return Unexpected(loginError(user.error(), attempt.Username));
  // The user is recorded before the enforcer runs and the id only after it, so a user the enforcer
  // refuses appears in the result without an id.
  result.AuthUser = *user;
  if (core_->Enforcer) HY_TRY(core_->Enforcer->Enforce(*user));
  result.AuthUserId = user->Id;
  result.ResultBody = "{}";
  return Ok();
}

Result<store::UserRecord> AuthProvider::authenticate(const login::Attempt& attempt) {
  std::optional<Error> kept;
  for (const std::shared_ptr<Client>& client : core_->Clients) {
    Result<accepted> a = authenticateWithClient(*client, attempt.Username, attempt.Password);
    if (!a) {
      core_->debugLogger->Debugf("Error authenticating user '%s' on '%s': %s", attempt.Username, client->Name(),
                                 a.error().Message());
      kept = getErrorClosestToSuccess(kept, a.error());
      continue;
    }
    // Once a client has accepted the password, a failure ends the login; later clients are not
    // tried.
    Result<store::UserRecord> stored = syncUserOnLogin(*a->section, a->user);
    if (!stored) return stored;
    // The profile is already saved at this point, but a failed membership refresh still fails the
    // login.
    HY_TRY(updateMembershipOnLogin(*stored));
    return stored;
  }
  // No error is kept only when no clients are configured; the text below then becomes a directory
  // failure for the client.
  if (kept) return Unexpected(*kept);
  return Unexpected(errors::New("There are no LDAP configurations to authenticate against"));
}

Result<AuthProvider::accepted> AuthProvider::authenticateWithClient(const Client& client, const std::string& username,
                                                                    const std::string& password) {
  User asked;
  asked.Username = username;
  Result<User> user = client.Authenticate(asked, password);
  if (!user) return Unexpected(user.error());
  const config::LDAPConfig& section = *client.Configuration();
  // An empty list lets in everyone the directory accepts. The check needs the unique id, which
  // comes from the successful authentication.
  if (!section.PermittedLoginGroups.empty() &&
      !core_->groupsHelper->IsUserMemberOfAny(user->UniqueId, section.PermittedLoginGroups)) {
    return Unexpected(ErrUnauthorized);
  }
  // The section is a pointer into the client's configuration, not a copy, so the result must not
  // outlive the client.
  return accepted{&section, std::move(*user)};
}

Result<store::UserRecord> AuthProvider::syncUserOnLogin(const config::LDAPConfig& section, const User& user) {
  HY_TRY_ASSIGN(auto found, getOrCreateUser(section, user));
  auto& [stored, created] = found;
  // A user just created is updated as well, but with the warnings off, since the create path has
  // already reported role problems.
  HY_TRY(updateUserRecord(stored, section, created, user));
  if (nameservice_) {
    users::NameserviceUpsertInput in;
    in.UserID = stored.Id;
    in.UsernameFromProvider = !user.PosixUsername.empty();
    // The POSIX name from the directory is preferred. The fallback is the stored name, so the
    // update above must run first for a renamed user to get the new one.
    in.Username = in.UsernameFromProvider ? user.PosixUsername : stored.Username;
    in.Uid = getPosixUidAttribute(user);
    HY_TRY(nameservice_->Upsert(in));
  }
  return stored;
}

// The flag is true when the record had to be created. An error other than "not found" is returned,
// because a failed read doesn't show that the user is missing.
Result<std::pair<store::UserRecord, bool>> AuthProvider::getOrCreateUser(const config::LDAPConfig& section,
                                                                        const User& user) {
  Result<store::UserRecord> found = store::GetUserByProviderKey(*core_->Store, store::ProviderKey(user.UniqueId));
  if (found) return std::pair{std::move(*found), false};
  if (!notFound(found.error())) return Unexpected(found.error());
  HY_TRY_ASSIGN(store::UserRecord created, createUserRecord(section, user));
  return std::pair{std::move(created), true};
}

Result<store::UserRecord> AuthProvider::prepareUserForStore(const std::string& storedUsername, const User& user,
                                                            bool noUsers) {
  store::UserRecord r = userAsStoreUser(*core_->debugLogger, user);
  if (noUsers) {
    core_->debugLogger->Debugf("No users on server, setting %s to administrator.", r.Username);
    r.UserRole = "administrator";
  }
  // The name is validated only for a new user (empty stored name) or when it differs by more than
  // case. With "Alice" stored and "alice" reported the check is skipped, yet the new spelling is
  // still returned. An empty directory name is refused for known users too, as it never equals the
  // stored one.
  if (storedUsername.empty() || !equalFold(user.Username, storedUsername)) {
    if (user.Username.empty()) return Unexpected(api::NewApiUserError(kUsernameNotPermitted));
    HY_TRY(usernameValidator_.IsUsernameValid(user.Username));
  }
  return r;
}

Result<store::UserRecord> AuthProvider::createUserRecord(const config::LDAPConfig& section, const User& user) {
  // Everything that may ask the directory is done before the insert's
  // transaction; the hook only chooses between what was prepared.
  HY_TRY_ASSIGN(store::UserRecord record, prepareUserForStore("", user, false));
  // Kept for the warning below, because the hook rewrites the role in the record.
  const std::string before = record.UserRole;
  // Resolved on a copy, so the record stays undecided until the insert knows whether the server
  // has users.
  store::UserRecord resolved = record;
  const bool matched = ResolveRole(resolved);
  bool firstUser = false;
  auto decide = [&](bool noUsers, store::UserRecord& u) -> Status {
    // Carries the answer out of the insert for the warnings below. The first user becomes
    // administrator even when registration on first login is off, as that check comes later.
    firstUser = noUsers;
    if (noUsers) {
      core_->debugLogger->Debugf("No users on server, setting %s to administrator.", u.Username);
      u.UserRole = "administrator";
      return Ok();
    }
    // Decided here so that the later of two first logins is judged as on a
    // server with users.
    if (!section.RegisterOnFirstLogin) return Unexpected(ErrInvalidCreds);
    u.UserRole = resolved.UserRole;
    return Ok();
  };
  Status created = store::CreateUserRecordChecked(*core_->Store, record, decide);
  if (!created) {
    // The hook's own refusal is returned as a bad-credentials error, so an unregistered user gets
    // the same answer as a wrong password. Other failures are passed on with the provider key, for
    // the case that a parallel login inserted the same user first; the warnings and the audit
    // record are then left out.
    if (created.error().SameAs(ErrInvalidCreds)) return Unexpected(ErrInvalidCreds);
    return baseprovider::UserCreatedMeanwhile(*core_->Store, created.error(), record.ProviderKey);
  }
  // The first user's role doesn't come from the attribute, so there is nothing to warn about.
  if (!firstUser && !section.UserRoleAttribute.empty()) {
    if (!matched && !resolved.UserRole.empty() && !user.Role.empty()) {
      zqlog::DefaultLogger()->Warnf(kDefaultRoleWarning, before, section.UserRoleAttribute, record.Username);
    } else if (user.Role.empty()) {
      zqlog::DefaultLogger()->Warnf(kNoRoleDefaultWarning, section.UserRoleAttribute, record.Username);
    }
  }
  auditing::AuditBySystem(*core_->Store, store::AuditActorSystem{"Auth Provider"}, store::AuditAction::AddUser,
                          {{"object", &record}}, record.AuditDisplayName());
  return record;
}

// The user is taken by value because an empty role is filled in below, which must not show in the
// caller's record.
Status AuthProvider::updateUserRecord(store::UserRecord& stored, const config::LDAPConfig& section,
                                      bool suppressWarnings, User user) {
  const bool warn = !suppressWarnings && !section.UserRoleAttribute.empty();
  if (user.Role.empty()) {
    if (warn) zqlog::DefaultLogger()->Warnf(kNoRoleRetainWarning, section.UserRoleAttribute, stored.Username, stored.UserRole);
    // With publisher stored and no role sent, publisher goes through the resolver in place of the
    // default role.
    user.Role = stored.UserRole;
  }
  HY_TRY_ASSIGN(store::UserRecord prepared, prepareUserForStore(stored.Username, user, false));
  // Saved for the warning, since resolving overwrites it.
  const std::string roleValue = prepared.UserRole;
  // Without a match the stored role stays, and a default that the resolver wrote into the prepared
  // record is dropped. A new user, by contrast, gets that default.
  if (ResolveRole(prepared)) {
    stored.UserRole = prepared.UserRole;
  } else if (warn) {
    zqlog::DefaultLogger()->Warnf(kRetainRoleWarning, roleValue, section.UserRoleAttribute, stored.Username,
                                  stored.UserRole);
  }
  // Name and DN always follow the directory, and the name can't be empty here because the
  // preparation refuses that. The other fields change only when the directory sent a value.
  stored.Username = prepared.Username;
  stored.DN = prepared.DN;
  if (!prepared.FirstName.empty()) stored.FirstName = prepared.FirstName;
  if (!prepared.LastName.empty()) stored.LastName = prepared.LastName;
  if (!prepared.Email.empty()) stored.Email = prepared.Email;
  return store::UpdateUserRecord(*core_->Store, stored);
}

Status AuthProvider::updateMembershipOnLogin(const store::UserRecord& user) {
  if (!core_->GroupsAutoLookup) return Ok();
  // Taken before the lookup, so the measured refresh includes the time spent waiting for the
  // directory.
  const auto start = std::chrono::system_clock::now();
  // The directory is asked before the transaction: on SQLite the
  // transaction holds the one write lock, which a slow server would keep
  // from every other writer.
  UserGroups found = core_->groupsHelper->UserGroupsLookup(user);
  HY_TRY_ASSIGN(std::shared_ptr<store::Store> tx, core_->Store->BeginTransaction());
  // Set when the transaction was already ended inside the lambda, so that it is completed exactly
  // once.
  bool completed = false;
  // The lambda catches the early returns of the HY_TRY steps in result, so the transaction is
  // completed on each path. Written inline, a failed step would leave the function past that call.
  Status result = [&]() -> Status {
    store::LDAPMemberRecord member;
    member.UserId = user.Id;
    // The member row is locked before any group is changed. A user without one gets it first, and
    // the lock is then tried again.
    if (Status st = lockMember(*tx, member); !st) {
      if (!notFound(st.error())) return st;
      HY_TRY(handleNewMember(*core_->scannerLogger, *tx, member, core_->MembershipUpdateInterval));
      HY_TRY(lockMember(*tx, member));
    }
    // Directory groups always carry their unique ids: matched by them, and
    // created from the directory when the section provisions groups.
    std::unique_ptr<groupmanagement::GroupProvisioner> provisioner = groupmanagement::NewGroupProvisioner(
        *tx, user, true, config::CommonGroupProvisioning{core_->CommonGroupProvisioning.GroupsAutoProvision, true},
        core_->debugLogger);
    // The lookup result is moved in and must not be used afterwards. An error here rolls back and,
    // unlike a failed timing write, fails the login.
    HY_TRY_ASSIGN(int count, applyMembershipUpdate(*core_->scannerLogger, std::move(found),
                                                   core_->groupsHelper->ClientsAsMirrors(), *provisioner, user));
    // Sets the next due time in memory; the finishing step then writes it, so this has to come
    // first.
    calculateNextMembershipUpdate(member, core_->MembershipUpdateInterval, std::chrono::system_clock::now());
    // A failed timing write rolls the refresh back; the login stands.
    if (Status st = finishMembershipUpdate(*core_->updaterDebugLogger, *tx, member, start, count); !st) {
      // Completed with the failed status, because the lambda returns Ok and completing with that
      // would commit the refresh.
      tx->CompleteTransaction(&st);
      completed = true;
    }
    return Ok();
  }();
  if (!completed) tx->CompleteTransaction(&result);
  return result;
}

// Credentials that can't be read are refused, while a request without any gives no user. A known
// user is returned as stored: profile, role and memberships are refreshed only by a form login.
Result<std::optional<store::UserRecord>> AuthProvider::AuthenticatedUser(const authcontext::Request& r) {
  Result<std::optional<login::Attempt>> attempt = login::BasicAttempt(r);
  if (!attempt) return Unexpected(api::NewApiUserError(kBadCredentials));
  if (!attempt->has_value()) return std::optional<store::UserRecord>();
  std::optional<Error> last;
  for (const std::shared_ptr<Client>& client : core_->Clients) {
    Result<accepted> a = authenticateWithClient(*client, (*attempt)->Username, (*attempt)->Password);
    if (!a) {
      core_->debugLogger->Debugf("Error authenticating user '%s': %s", (*attempt)->Username, a.error().Message());
      last = a.error();
      continue;
    }
    // A user unknown to the database is created and audited here just as on a form login, under
    // the same registration rule.
    HY_TRY_ASSIGN(auto found, getOrCreateUser(*a->section, a->user));
    if (core_->Enforcer) HY_TRY(core_->Enforcer->Enforce(found.first));
    return std::optional<store::UserRecord>(std::move(found.first));
  }
  // Answered as a form login would be: a wrong password is 401, not a
  // server fault.
  if (last) return Unexpected(loginError(*last, (*attempt)->Username));
  // Reached only when no clients are configured: basic credentials then give no user, where the
  // form login reports an error.
  return std::optional<store::UserRecord>();
}

}  // namespace halyard::auth::providers::ldap
