/*
 * Turns the claims of a completed login into a stored user. userFromToken looks the user up by the
 * unique id claim, then either updates the record or, if policy allows, creates it, and passes the
 * POSIX identity on when a name service is set. The address, registration and group rules guard
 * creation; a known user passes only the email_verified check here. The claims come from the
 * ProfileGetter, so this code does not depend on how they were obtained.
 */
#include <charconv>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/providers/oauth2/oauth2.h"
#include "auth/providers/usersupport/usersupport.h"
#include "caches/identity.h"
#include "store/identity_config.h"
#include "store/username_availability.h"
#include "store/users.h"
#include "util/fmt.h"

namespace halyard::auth::providers::oauth2 {

namespace {

using baseprovider::Settings;

// The field's claim replaces it when non-empty.
Status takeClaim(const Claims& claims, UserClaim kind, std::string& field) {
  // An empty claim leaves the field alone, but a claim GetClaimValue reports as missing is an
  // error and ends the update.
  HY_TRY_ASSIGN(std::string value, GetClaimValue(claims, kind));
  if (!value.empty()) field = std::move(value);
  return Ok();
}

}  // namespace

Status AuthProvider::checkEmailVerified(const Claims& claims, std::string_view email) const {
  auto it = claims.find("email_verified");
  // Only the exact text "false" counts as unverified; a missing claim or any other value passes.
  if (it == claims.end() || it->second != "false") return Ok();
  // Both lists are read under one lock, so they belong to the same configuration.
  std::shared_lock lock(configLock_);
  // Where users set their own address at the issuer, an unverified one
  // could claim an allowed domain.
  if (allowedDomains_.empty() && allowedEmails_.empty()) return Ok();
  return Unexpected(newNotAllowedError(email));
}

// An empty result means the claims give no name: an update then keeps the current one, and a
// creation derives one from the address. A missing claim is an error only with
// RequireUsernameClaim.
Result<std::string> AuthProvider::usernameFromClaims(const Claims& claims, std::string_view current) {
  auto name = GetClaimValue(claims, UserClaim::Username);
  if (!name) {
    if (Settings()->OAuth2.RequireUsernameClaim) return Unexpected(name.error());
    return std::string();
  }
  // A user keeping its own name does not collide with itself.
  if (name->empty() || *name == current) return name;
  store::StoreUsernames checker(*store_);
  HY_TRY(users::usernames::ValidateUsername(checker, *usernameValidator_, *name, Attributes().Profile.UniqueUsernames));
  return name;
}

Result<TokenUser> AuthProvider::userFromToken(const ProfileGetter& profile) {
  HY_TRY_ASSIGN(Claims claims, profile());
  HY_TRY_ASSIGN(std::string uniqueId, GetClaimValue(claims, UserClaim::UniqueId));
  HY_TRY_ASSIGN(std::string email, GetClaimValue(claims, UserClaim::Email));
  HY_TRY(checkEmailVerified(claims, email));
  TokenUser out;
  out.Groups = getGroupsClaimValue(*debug_, claims);
  auto roleValues = getRoleClaimValue(*debug_, claims);

  auto found = caches::GetUserByProviderKey(*store_, store::ProviderKey(uniqueId));
  if (found) {
    // When the claims settle no role, the stored one is kept, so an administrator with an empty
    // role claim stays administrator.
    auto [role, resolved] = resolveRole(*debug_, roleValues, out.Groups);
    if (resolved) found->UserRole = role;
    // The record is passed by value, so the changes reach the store but not found: the returned
    // user still has the address it was read with.
    HY_TRY(updateOauth2User(*found, claims));
    if (nameservice_) HY_TRY(upsertPosixIdentity(*found, claims));
    out.User = std::move(*found);
    return out;
  }
  // Only code 4 leads on to registration. Any other lookup error ends the login, so a failing
  // store cannot make a known user look new.
  if (!api::IsApiErrorCode(found.error(), 4)) return Unexpected(found.error());

  auto cfg = Settings();
  HY_TRY_ASSIGN(bool noUsers, store::NoUsers(*store_));
  // An empty store takes its first user even when registration on first login is off.
  if (!noUsers && !cfg->OAuth2.RegisterOnFirstLogin) return Unexpected(api::NewApiUserError(47));
  // The test address replaces the claim for this check only; the record is created with the
  // claim's address.
  const std::string checked = cfg->OAuth2.LoginTestEmailAddress.empty() ? email : cfg->OAuth2.LoginTestEmailAddress;
  if (Status s = checkEmailAllowed(checked); !s) {
    debug_->Debugf("Rejecting %s because email not allowed", checked);
    return Unexpected(s.error());
  }
  if (Status s = checkUserIsMemberOfPermittedGroups(out.Groups); !s) {
    debug_->Debugf("Rejecting %s because they are not a member of any permitted group", checked);
    return Unexpected(s.error());
  }
  debug_->Debugf("first OAuth2 login for %s, creating user record", email);
  auto [role, resolved] = resolveRole(*debug_, roleValues, out.Groups);
  (void)resolved;
  // The role given here is only a proposal, which gives way to administrator if the store is still
  // empty when the user is inserted.
  HY_TRY(createOauth2User(uniqueId, claims, role));
  // createOauth2User returns only a status, so the record is read back; the name service needs its
  // Id.
  HY_TRY_ASSIGN(out.User, store::GetUserByProviderKey(*store_, store::ProviderKey(uniqueId)));
  if (nameservice_) HY_TRY(upsertPosixIdentity(out.User, claims));
  return out;
}

Status AuthProvider::updateOauth2User(store::UserRecord user, const Claims& claims) {
  HY_TRY(takeClaim(claims, UserClaim::Email, user.Email));
  HY_TRY(takeClaim(claims, UserClaim::FirstName, user.FirstName));
  HY_TRY(takeClaim(claims, UserClaim::LastName, user.LastName));
  HY_TRY_ASSIGN(std::string name, usernameFromClaims(claims, user.Username));
  if (!name.empty()) user.Username = std::move(name);
  user.UpdatedTime = store::IdentityNow();
  user.Confirmed = true;
  return store::UpdateUserRecord(*store_, user);
}

Status AuthProvider::createOauth2User(const std::string& uniqueId, const Claims& claims, const std::string& role) {
  store::UserRecord user;
  user.ProviderKey = store::ProviderKey(uniqueId);
  user.CreatedTime = user.UpdatedTime = store::IdentityNow();
  user.Confirmed = true;
  HY_TRY_ASSIGN(user.Email, GetClaimValue(claims, UserClaim::Email));
  HY_TRY_ASSIGN(user.FirstName, GetClaimValue(claims, UserClaim::FirstName));
  HY_TRY_ASSIGN(user.LastName, GetClaimValue(claims, UserClaim::LastName));
  // There is no current name yet, so every non-empty claim is validated.
  HY_TRY_ASSIGN(user.Username, usernameFromClaims(claims, ""));
  if (user.Username.empty()) {
    store::StoreUsernames checker(*store_);
    HY_TRY_ASSIGN(user.Username, usersupport::DeriveUsernameFromEmail(user.Email, *usernameValidator_, checker));
  }
  // Decided inside the inserting transaction, so two first logins at once
  // make one administrator, not two.
  auto decide = [&role](bool noUsers, store::UserRecord& u) -> Status {
    u.UserRole = noUsers ? "administrator" : role;
    return Ok();
  };
  HY_TRY(store::CreateUserRecordChecked(*store_, user, decide));
  // Reached only after the insert succeeded, so a refused creation leaves no audit entry.
  auditing::AuditByUser(*store_, user, store::AuditAction::AddUser, {{"object", &user}}, user.AuditDisplayName());
  return Ok();
}

Status AuthProvider::upsertPosixIdentity(const store::UserRecord& user, const Claims& claims) {
  users::NameserviceUpsertInput in;
  in.UserID = user.Id;
  const std::string posixName = getPosixUsernameClaimValue(*debug_, claims);
  in.Username = posixName.empty() ? user.Username : posixName;
  // Tells the name service whether the name came from a claim or is the fallback to the user's own
  // name.
  in.UsernameFromProvider = !posixName.empty();
  in.Uid = getPosixUidClaimValue(*debug_, claims);
  return nameservice_->Upsert(in);
}

// Takes a decimal user id and returns the provider key stored for it.
Result<std::string> AuthProvider::subFromId(std::string_view id) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), n, 10);
  // The whole text must be a number: "12a" stops at the a and is refused, as are "" and values
  // beyond int64_t.
  if (ec != std::errc() || ptr != id.data() + id.size()) {
    return Unexpected(Errorf("parsing %q: invalid syntax", std::string(id)));
  }
  HY_TRY_ASSIGN(store::UserRecord user, caches::GetUserRecord(*store_, n));
  return user.ProviderKey.String();
}

}  // namespace halyard::auth::providers::oauth2
