/*
 * Finds or creates the stored user that a reverse proxy names in request headers.
 * AuthenticatedUser checks the peer address and then the shared secret; only after both does
 * identified build a provider key from the unique id or the user name, load or insert the record
 * under it, and apply the enforcer, the groups, the fields and the role, in that order. Header
 * names, the trusted peers and the secret are copied when the provider is built, so a change to
 * them needs a new provider, while settings such as the login URL or registration on first login
 * are read live. An empty optional means anonymous and is not an error.
 */
#include "auth/providers/proxy/proxy.h"

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/providers/groupmanagement/groupmanagement.h"
#include "auth/providers/usersupport/usersupport.h"
#include "caches/identity.h"
#include "logger/debug/regions.h"
#include "store/username_availability.h"
#include "store/users.h"
#include "util/blocking.h"
#include "util/cookie.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/peer_address.h"
#include "util/request_sanitizer.h"
#include "util/same_text.h"
#include "util/text_helpers.h"

namespace halyard::auth::providers::proxy {

namespace {

using baseprovider::Settings;

// The client gets the same code whichever check failed; callers that want the reason known log it
// before they return this.
Unexpected refused() { return Unexpected(api::NewApiUserError(30)); }

// Tells a user who does not exist from a lookup that failed. Only the former may lead to creating
// a user.
bool isNotFound(const Error& err) { return api::IsApiErrorCode(err, 4); }

// Drops quotes and spaces from both ends in any mix and keeps those inside: a value of quote,
// space, bob, space, quote becomes bob. Tabs are not dropped.
std::string stripped(std::string_view v) {
  const size_t start = v.find_first_not_of("\" ");
  // A value of nothing but quotes and spaces ends here as the empty text; substr would throw if it
  // were given npos as its start.
  if (start == std::string_view::npos) return "";
  return std::string(v.substr(start, v.find_last_not_of("\" ") - start + 1));
}

// Writes the values for the log, so that alice and bob come out as [alice bob] and no values as
// [].
std::string joined(std::span<const std::string> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i > 0 ? " " : "") + values[i];
  return out + "]";
}

// Copies a valid, non-empty header value that differs into field.
bool fieldFromHeader(const std::optional<std::string>& value, bool valid, std::string& field) {
  // An absent, repeated or empty header leaves the stored field alone, so a header can replace a
  // field but not blank it. True means a real difference, which identified uses to decide whether
  // to write the record.
  if (!valid || !value || value->empty() || *value == field) return false;
  field = *value;
  return true;
}

// A field that a header supplies belongs to the provider; any other follows the server-wide
// setting.
authcontext::UserInfoEditableBy editable(bool byProvider, const config::Configuration& cfg) {
  return authcontext::NewUserInfoEditableByFromType(byProvider ? "provider"
                                                               : cfg.Authorization.UserInfoEditableBy.String());
}

// Writes that the headers ask for wait for the blocking pool.
Status offTheIoThread() {
  // Called ahead of the insert, the group update and the record update. On such a thread
  // identified therefore gives up before the first of them, and the whole request can be run again
  // elsewhere.
  if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
  return Ok();
}

// With a groups header the members come from outside, and Authorization.UserGroups is not
// consulted; without one that setting is handed on.
std::shared_ptr<baseprovider::DatabaseGroups> groupSupport(std::shared_ptr<store::Store> store,
                                                           const config::Configuration& cfg) {
  if (!cfg.ProxyAuth.GroupsHeader.empty()) {
    return baseprovider::NewDatabaseLocalGroupsRemoteMembers(std::move(store), cfg.ProxyAuth.GroupsAutoProvision,
                                                             cfg.ProxyAuth.GroupsByUniqueId);
  }
  return baseprovider::NewDatabaseLocalGroups(std::move(store), cfg.Authorization.UserGroups);
}

}  // namespace

// The base class is initialized before the members, so both of its uses of store come before
// store_ moves from it. Keep the move in the member list.
AuthProvider::AuthProvider(std::shared_ptr<store::Store> store,
                           std::shared_ptr<authcontext::PostLoginEnforcer> enforcer, TrustedPeers peers)
    : ProviderBase(std::make_shared<baseprovider::DatabaseUsers>(store), groupSupport(store, *Settings())),
      store_(std::move(store)),
      enforcer_(std::move(enforcer)),
      peers_(std::move(peers)),
      debug_(zqlog::NewDebugLogger(logger::debug::ProxyAuth)) {
  const auto& p = Settings()->ProxyAuth;
  uniqueIdHeader_ = p.UniqueIdHeader;
  usernameHeader_ = p.UsernameHeader;
  firstNameHeader_ = p.FirstNameHeader;
  lastNameHeader_ = p.LastNameHeader;
  emailHeader_ = p.EmailHeader;
  roleHeader_ = p.RoleHeader;
  groupsHeader_ = p.GroupsHeader;
  groupsSeparator_ = p.GroupsHeaderSeparator;
  secretHeader_ = p.SharedSecretHeader;
  // Not checked here. NewAuthProvider refuses an empty secret or an empty header name before it
  // builds the object, so providers should be made through it.
  secret_ = Settings()->ProxyAuthSecret();
}

// Checks the settings in a fixed order and reports the first one that fails; the provider is built
// only after all have passed.
Result<std::shared_ptr<AuthProvider>> NewAuthProvider(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<authcontext::PostLoginEnforcer> enforcer) {
  auto cfg = Settings();
  const auto& p = cfg->ProxyAuth;
  if (p.GroupsAutoProvision && p.GroupsByUniqueId) {
    return Unexpected(errors::New(
        "GroupsAutoProvision cannot be used with GroupsByUniqueId. These groups must be created through the Halyard "
        "Server API"));
  }
  HY_TRY_ASSIGN(TrustedPeers peers, NewTrustedPeers(p.TrustedAddresses.Get()));
  if (p.SharedSecretHeader.empty() || cfg->ProxyAuthSecret().empty()) {
    return Unexpected(errors::New(
        "proxy authentication needs the proxy's shared secret: ProxyAuth.SharedSecretHeader and "
        "ProxyAuth.SharedSecretFile"));
  }
  // resolveRole reaches this mapping only after a role header has changed the role, so without
  // that header the setting could never act.
  if (p.RoleHeader.empty() && cfg->Authorization.UserRoleMapping) {
    return Unexpected(errors::New("Authorization.UserRoleMapping is enabled but no proxy header is defined for role"));
  }
  if (cfg->Authorization.UserRoleGroupMapping) {
    if (p.GroupsHeader.empty()) {
      return Unexpected(
          errors::New("Authorization.UserRoleGroupMapping is enabled but no proxy header is defined for groups"));
    }
    // Only a warning, since resolveRole tests the group mapping first: the role header is still
    // read, but its text never decides the role.
    if (!p.RoleHeader.empty()) {
      zqlog::DefaultLogger()->Warnf(
          "Warning: Authorization.UserRoleGroupMapping ignores the presence of ProxyAuth.RoleHeader which should be "
          "removed.");
    }
  }
  return std::make_shared<AuthProvider>(std::move(store), std::move(enforcer), std::move(peers));
}

authcontext::ProviderAttributes AuthProvider::Attributes() {
  auto cfg = Settings();
  const auto& p = cfg->ProxyAuth;
  authcontext::ProviderAttributes a;
  a.HandlesLogin = !p.LoginURL.empty();
  a.UsesHeaders = true;
  a.User.ExternalUserData = true;
  a.User.ExternalUserId = !p.UniqueIdHeader.empty();
  a.Group = GroupAttributes();
  // Names are unique when they are the key themselves (no id header) or when newUsername derives
  // them from the e-mail (no name header). With both headers the id is the key, and two ids may
  // bring the same name.
  a.Profile.UniqueUsernames = p.UniqueIdHeader.empty() || p.UsernameHeader.empty();
  a.Profile.UsernameEditableBy = editable(!p.UsernameHeader.empty(), *cfg);
  // One flag covers both names, so a header for either the first or the last name puts both in the
  // provider's hands.
  a.Profile.NameEditableBy = editable(!p.FirstNameHeader.empty() || !p.LastNameHeader.empty(), *cfg);
  a.Profile.EmailEditableBy = editable(!p.EmailHeader.empty(), *cfg);
  a.Profile.RoleEditableBy = editable(!p.RoleHeader.empty() || cfg->Authorization.UserRoleGroupMapping, *cfg);
  return a;
}

std::string AuthProvider::LogoutUrl() {
  const auto& p = Settings()->ProxyAuth;
  if (!p.LogoutURL.empty()) return p.LogoutURL;
  // With a login page but no logout page the result is this fixed marker, not the configured
  // address.
  if (!p.LoginURL.empty()) return "__login__";
  return "";
}

Status AuthProvider::HandleLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                 authcontext::LoginResult& result) {
  if (r.Method != "GET") return Unexpected(errors::New("Non-GET methods not supported."));
  const std::string login = Settings()->ProxyAuth.LoginURL;
  // Without a login URL the answer travels in result. With one, the redirect is written straight
  // to w and result stays as it was.
  if (login.empty()) return baseprovider::RedirectToLoginPage(r, result);
  w.SetHeader("Location", login);
  w.WriteHeader(302);
  return Ok();
}

Status AuthProvider::ValidateUsername(std::string_view name) const {
  if (name.empty()) return Unexpected(api::NewApiUserError(7));
  return usernameValidator_.IsUsernameValid(name);
}

// Looked up exactly as configured: the request's names are canonical, so a
// setting written otherwise never matches.
AuthProvider::Reading AuthProvider::header(const authcontext::Request& r, const std::string& name) const {
  // A Reading has three outcomes that callers tell apart: no value and not valid for an unset or
  // absent header, a value but not valid for a repeated one, and a valid value for a header sent
  // once, which may still be empty.
  if (name.empty()) return {};
  auto it = r.Header.map().find(name);
  if (it == r.Header.map().end() || it->second.empty()) {
    debug_->Debugf("Warning: the header '%s' was not present in the request", name);
    return {};
  }
  const auto& values = it->second;
  if (values.size() > 1) {
    auto log = zqlog::DefaultLogger();
    log->Warnf("Warning: Rejected insecure proxy authentication attempt that provided bogus '%s' headers: %s", name,
               joined(std::span<const std::string>(values.data(), values.size())));
    log->Warnf("Warning: This can only happen if the proxy is misconfigured. See the Admin Guide for details.");
    // The first value is kept though it is not valid: having a value at all is what tells a
    // repeated header from an absent one.
    return {stripped(values.front()), false};
  }
  if (values.front().empty()) {
    debug_->Debugf("Warning: the header '%s' was present in the request but it was empty", name);
    return {std::string(), true};
  }
  // A value of only quotes and spaces becomes empty at this point, so callers must test for
  // emptiness even when valid is set.
  return {stripped(values.front()), true};
}

// Tests presence, not content, so an identity header sent empty counts too. The answer separates
// ordinary requests, which stay anonymous, from those that claim a user and must be refused.
bool AuthProvider::carriesIdentityHeaders(const authcontext::Request& r) const {
  for (const std::string* name : {&uniqueIdHeader_, &usernameHeader_, &firstNameHeader_, &lastNameHeader_,
                                  &emailHeader_, &roleHeader_, &groupsHeader_}) {
    if (!name->empty() && r.Header.map().contains(*name)) return true;
  }
  return false;
}

void AuthProvider::dumpHeaders(const authcontext::Request& r) const {
  auto p = Settings()->ProxyAuth;
  auto isProxyHeader = [&](const std::string& name) {
    for (const std::string* h : {&p.UniqueIdHeader, &p.UsernameHeader, &p.FirstNameHeader, &p.LastNameHeader,
                                 &p.EmailHeader, &p.RoleHeader, &p.GroupsHeader}) {
      if (name == *h) return true;
    }
    return false;
  };
  const util::RequestSanitizer& sanitizer = util::DefaultRequestSanitizer();
  std::string headers;
  for (const auto& [name, values] : r.Header) {
    // The raw header would show every cookie value; the cookies are listed by name further down
    // instead.
    if (name == "Cookie") continue;
    // The secret's header is hidden whatever else holds. Identity headers are shown even if the
    // sanitizer lists them, and the remaining ones are hidden only when it does.
    const bool hidden = name == secretHeader_ ||
                        (!isProxyHeader(name) && sanitizer.HasHeader(util::CanonicalMIMEHeaderKey(name)));
    for (const std::string& v : values) {
      if (!headers.empty()) headers += "\n";
      headers += name + "=" + (hidden ? std::string("<internal>") : v);
    }
  }
  debug_->Debugf("HTTP headers:\n%s", headers);
  std::string cookies;
  for (const util::Cookie& c : util::ReadCookies(r.Header)) {
    if (!cookies.empty()) cookies += "\n";
    // No cookie value is printed. A listed session_c=s3cr3t comes out as session_c=<internal>, an
    // unlisted theme=dark as theme=<redacted>, and one without a value as <empty>.
    cookies += c.name + "=" +
               (sanitizer.HasCookie(c.name) ? "<internal>" : c.value.empty() ? "<empty>" : "<redacted>");
  }
  debug_->Debugf("HTTP cookies:\n%s", cookies);
}

// Exactly one value, compared in a time that does not tell how much of it
// matched.
bool AuthProvider::provesProxy(const authcontext::Request& r) const {
  // Reads the raw value and not the trimmed one of header(), so a secret wrapped in quotes does
  // not match.
  auto it = r.Header.map().find(secretHeader_);
  return it != r.Header.map().end() && it->second.size() == 1 && util::SameText(it->second.front(), secret_);
}

Result<std::optional<store::UserRecord>> AuthProvider::AuthenticatedUser(const authcontext::Request& r) {
  // Anyone who reaches the server, content on this host included, could
  // otherwise name any user.
  if (!peers_.Contains(r.RemoteAddr)) {
    // A request that claims no identity is anonymous even from an unlisted address; only one with
    // identity headers is refused.
    if (!carriesIdentityHeaders(r)) return std::optional<store::UserRecord>();
    zqlog::DefaultLogger()->Warnf("Warning: Rejected proxy authentication headers from untrusted address %s",
                                  util::PeerHost(r.RemoteAddr));
    return refused();
  }
  if (!provesProxy(r)) {
    if (!carriesIdentityHeaders(r)) return std::optional<store::UserRecord>();
    zqlog::DefaultLogger()->Warnf(
        "Warning: Rejected proxy authentication headers from %s without the proxy's shared secret in the %s header",
        util::PeerHost(r.RemoteAddr), secretHeader_);
    return refused();
  }
  // Asked first because dumpHeaders builds its whole text before it calls the logger.
  if (debug_->Enabled()) dumpHeaders(r);
  return identified(r);
}

// Changes a copy of the record and writes it once at the end, so an error on the way leaves the
// stored name, fields and role as they were. The insert of a new user and the group update come
// earlier and are not undone by a later failure.
Result<std::optional<store::UserRecord>> AuthProvider::identified(const authcontext::Request& r) {
  const std::optional<store::UserRecord> anonymous;
  std::string key;
  if (!uniqueIdHeader_.empty()) {
    Reading id = header(r, uniqueIdHeader_);
    // An absent id has no value and means anonymous. A repeated one has a value that is not valid
    // and falls through to the refusal below.
    if (!id.valid && !id.value) return anonymous;
    // An empty id would match no stored user and let every request share
    // the one made from it.
    if (!id.valid || id.value->empty()) return refused();
    // The id u-1 is stored under the key dS0x.
    key = util::Base64Encode(*id.value);
  }
  // Read ahead of the user name, because whether a missing name is acceptable depends on the
  // e-mail.
  Reading email = header(r, emailHeader_);
  const std::string emailText = email.valid && email.value ? *email.value : "";
  Reading name = header(r, usernameHeader_);
  // The name header is configured but gave no single value. Repeated, it is refused; absent, it
  // means anonymous if the name is the key. With a unique id and an e-mail the request goes on: a
  // known user passes, and a new one is refused later by newUsername.
  if (!usernameHeader_.empty() && !name.valid) {
    if (name.value) return refused();
    if (uniqueIdHeader_.empty()) return anonymous;
    if (emailText.empty()) {
      zqlog::DefaultLogger()->Errorf("Request header for email has blank value");
      return Unexpected(errors::New("request header for email has blank value"));
    }
  }
  const std::string nameText = name.valid && name.value ? *name.value : "";
  if (!usernameHeader_.empty() && name.valid) {
    if (nameText.empty()) {
      zqlog::DefaultLogger()->Errorf("Request header for username has blank value");
      return refused();
    }
    // A proxy that joins repeated headers makes "alice, admin" of a forged
    // one; no such text names one user.
    if (nameText.find_first_of(", \t") != std::string::npos) {
      zqlog::DefaultLogger()->Warnf(
          "Warning: Rejected proxy authentication with the '%s' header %q: a user name holds no comma or blank",
          usernameHeader_, nameText);
      return refused();
    }
    // Without an id header the name is the key, so alice is stored under _proxied_u_alice. With
    // one, the name is an ordinary field that may change.
    if (key.empty() && uniqueIdHeader_.empty()) key = std::string(kNameKeyPrefix) + nameText;
  }
  // Reached without a key only when neither the id header nor the name header is configured.
  if (key.empty()) return anonymous;
  // The mere presence of this header refuses the request, whatever its value. The test comes after
  // the key is known, so an anonymous request that carries the header is not refused here.
  if (r.Header.map().contains("X-Auth-Token")) {
    zqlog::DefaultLogger()->Warnf(
        "Warning: Rejected insecure proxy authentication attempt from that attempted to spoof '%s' headers: %s",
        usernameHeader_, nameText);
    return refused();
  }

  bool created = false, storeWasEmpty = false, nameChanged = false;
  store::UserRecord user;
  auto found = caches::GetUserByProviderKey(*store_, store::ProviderKey(key));
  if (found) {
    user = std::move(*found);
  } else if (!isNotFound(found.error())) {
    // A failed lookup does not say whether the user exists, so it must not fall through to
    // creation.
    return Unexpected(found.error());
  } else {
    // Comes before newUsername, which may have to ask the store whether a derived name is taken.
    HY_TRY(offTheIoThread());
    HY_TRY_ASSIGN(std::string newName, newUsername(nameText, emailText));
    HY_TRY_ASSIGN(auto made, createUser(key, newName));
    user = std::move(made.first);
    storeWasEmpty = made.second;
    created = true;
  }
  if (!created && !nameText.empty() && nameText != user.Username) {
    // A change of letter case alone, such as ann to Ann, skips the name rules; any other new name
    // must pass them before it replaces the old one.
    if (!util::EqualFoldASCII(nameText, user.Username)) HY_TRY(ValidateUsername(nameText));
    user.Username = nameText;
    nameChanged = true;
  }
  // Runs before the groups and the update, so a user it refuses, such as a locked one, takes no
  // changes from the headers. The enforcer may be null.
  if (enforcer_) HY_TRY(enforcer_->Enforce(user));

  std::vector<std::string> groups;
  // Has to come before the role is resolved, because it fills groups, from which the group mapping
  // picks the role.
  if (!groupsHeader_.empty()) HY_TRY(provisionGroups(r, user, groups));

  bool changed = nameChanged;
  const Reading first = header(r, firstNameHeader_), last = header(r, lastNameHeader_);
  // The |= form calls fieldFromHeader each time. A short-circuiting || would skip the later fields
  // once one had changed.
  changed |= fieldFromHeader(first.value, first.valid, user.FirstName);
  changed |= fieldFromHeader(last.value, last.valid, user.LastName);
  changed |= fieldFromHeader(email.value, email.valid, user.Email);
  const std::string roleBefore = user.UserRole;
  Reading role = header(r, roleHeader_);
  // UserRole holds the header's raw text only until it is resolved. A text that matches no role,
  // such as boss, gives way to roleBefore again.
  const bool roleChanged = fieldFromHeader(role.value, role.valid, user.UserRole);
  // The first user of an empty store stays its administrator.
  std::optional<authroles::AuthRole> resolved;
  if (!(created && storeWasEmpty)) resolved = resolveRole(roleChanged, user.UserRole, groups);
  user.UserRole = resolved ? resolved->String() : roleBefore;
  // Compares the resolved role, not the header's text. A mapped text can differ from the stored
  // role on each request and still lead to the same role, which must not cause a write each time.
  changed |= user.UserRole != roleBefore;

  if (changed) {
    HY_TRY(offTheIoThread());
    if (Status s = store::UpdateUserRecord(*store_, user); !s) {
      zqlog::DefaultLogger()->Errorf("Error updating user: %s", s.error().Message());
      return Unexpected(s.error());
    }
  }
  return std::optional<store::UserRecord>(std::move(user));
}

// A configured name header must supply the name itself; the e-mail does not stand in for it. Only
// without that header is the name derived from the e-mail, with checker telling which names are
// taken.
Result<std::string> AuthProvider::newUsername(const std::string& name, const std::string& email) {
  if (!usernameHeader_.empty()) {
    if (!name.empty()) return name;
    zqlog::DefaultLogger()->Errorf(
        "Could not log in using proxy authentication; the username '%s' header contained a blank value",
        usernameHeader_);
    return refused();
  }
  if (email.empty()) {
    zqlog::DefaultLogger()->Errorf(
        "Could not log in using proxy authentication; the email '%s' header contained a blank value", emailHeader_);
    return refused();
  }
  store::StoreUsernames checker(*store_);
  return usersupport::DeriveUsernameFromEmail(email, usernameValidator_, checker);
}

// The second half of the pair tells whether the store held no users before this one; identified
// uses it to leave the first user's role alone.
Result<std::pair<store::UserRecord, bool>> AuthProvider::createUser(const std::string& key, const std::string& name) {
  // Must be asked before the insert, after which the store is no longer empty.
  HY_TRY_ASSIGN(bool empty, store::NoUsers(*store_));
  // With registration switched off an empty store still accepts its first user, so that it can get
  // an administrator.
  if (!Settings()->ProxyAuth.RegisterOnFirstLogin && !empty) return refused();
  HY_TRY_ASSIGN(int64_t admins, store::CountUsersWithRole(*store_, authroles::AuthRoleAdministrator));
  store::UserRecord user;
  user.ProviderKey = store::ProviderKey(key);
  user.Confirmed = true;
  // Depends on the number of administrators, not on an empty store. Where users exist but no
  // administrator does, the new user starts as administrator, yet identified may still replace
  // that role from the headers.
  user.UserRole = admins == 0 ? "administrator" : Settings()->Authorization.DefaultUserRole.String();
  if (!usernameHeader_.empty() || !name.empty()) {
    HY_TRY(ValidateUsername(name));
    user.Username = name;
  }
  if (Status s = store::CreateUserRecord(*store_, user); !s) {
    // Another request of the same new user stored it first.
    HY_TRY_ASSIGN(user, baseprovider::UserCreatedMeanwhile(*store_, s.error(), user.ProviderKey));
  }
  auditing::AuditByUser(*store_, user, store::AuditAction::AddUser, {{"object", &user}}, user.AuditDisplayName());
  return std::pair{std::move(user), empty};
}

// Reads the header directly, since header() would reject repeats. Without a separator each
// repeated header is one group name; with one, a single header holds the whole list. An absent
// header gives an empty list.
Result<std::vector<std::string>> AuthProvider::groupNames(const authcontext::Request& r) const {
  auto it = r.Header.map().find(groupsHeader_);
  std::vector<std::string> values;
  if (it != r.Header.map().end()) values.assign(it->second.begin(), it->second.end());
  if (groupsSeparator_.empty() || values.empty()) return values;
  if (values.size() > 1) {
    return Unexpected(
        Errorf("multiple headers found for GroupsHeader '%s' but ProxyAuth.GroupsHeaderSeparator is set", groupsHeader_));
  }
  return groupmanagement::ToGroupNameList(values.front(), groupsSeparator_);
}

Status AuthProvider::provisionGroups(const authcontext::Request& r, const store::UserRecord& user,
                                     std::vector<std::string>& names) {
  HY_TRY(offTheIoThread());
  const auto& p = Settings()->ProxyAuth;
  auto provisioner = groupmanagement::NewGroupProvisioner(*store_, user, Attributes().Group.GroupsEnabled,
                                                          {p.GroupsAutoProvision, p.GroupsByUniqueId}, debug_);
  // The callback also leaves the list in the caller's names, where resolveRole finds it
  // afterwards. If the provisioner does not ask for the list, names stays empty.
  return provisioner->UpdateGroupMembership([&]() -> Result<std::vector<std::string>> {
    HY_TRY_ASSIGN(names, groupNames(r));
    return names;
  });
}

// Group mapping comes first and applies on each request. Otherwise an unchanged role header gives
// no result, and a changed one is matched as a role name or, with UserRoleMapping, mapped. No
// result tells the caller to keep the role the user had.
std::optional<authroles::AuthRole> AuthProvider::resolveRole(bool roleHeaderChanged, const std::string& role,
                                                             const std::vector<std::string>& groups) const {
  const auto& a = Settings()->Authorization;
  std::pair<authroles::AuthRole, bool> outcome;
  if (a.UserRoleGroupMapping) {
    outcome = usersupport::MapUserGroupRoles(groups, *debug_);
  } else if (!roleHeaderChanged) {
    return std::nullopt;
  } else if (!a.UserRoleMapping) {
    outcome = usersupport::MatchUserRole(role, *debug_);
  } else {
    outcome = usersupport::MapUserRole({role}, *debug_);
  }
  if (!outcome.second) return std::nullopt;
  return outcome.first;
}

}  // namespace halyard::auth::providers::proxy
