/*
 * Serves the browser's side of an OpenID Connect login: the login page, the redirect to the issuer
 * and the callback that brings the code back. HandleLogin picks one of the three by path. Starting
 * a login stores a state row holding the target URL and a verifier, and puts the same state in a
 * cookie; the callback needs both to match before it trades the code for tokens. It then checks
 * the ID token, finds the user, applies groups and fills in the LoginResult. Failures in the
 * redirect and callback steps are logged, audited and turned into a redirect by showError.
 */
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/providers/groupmanagement/groupmanagement.h"
#include "auth/providers/oauth2/oauth2.h"
#include "config/accessors.h"
#include "store/oauth_sessions.h"
#include "util/blocking.h"
#include "util/cookie.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/response_headers.h"
#include "util/same_text.h"
#include "util/url_path.h"

namespace halyard::auth::providers::oauth2 {

namespace {

using baseprovider::Settings;

constexpr std::string_view kGoogleReprompt =
    "Sorry, Google periodically requires an additional confirmation. Please try again.";
constexpr int kStateLifetimeSeconds = 3600;

std::string first(const util::QueryArgs& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

// Empty and "0" mean off; any other text, even "false", means on.
bool promptOn(std::string_view v) { return !v.empty() && v != "0"; }

std::string newStateKey() {
  unsigned char raw[32];
  // Aborts the process when the generator fails, since the state must not be a predictable value.
  // The 32 bytes become 64 hex digits.
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// An empty value with a Max-Age of 0 makes the browser drop the cookie; name and path must equal
// those it was set with. SameSite=Lax still lets the cookie travel on the issuer's redirect back,
// a top-level GET from another site, where Strict would hold it back.
std::string stateCookie(std::string_view value, int maxAge, bool secure) {
  std::string c = Sprintf("%s=%s; Path=/; Max-Age=%d; HttpOnly; SameSite=Lax", kStateCookie, value, maxAge);
  if (secure) c += "; Secure";
  return c;
}

// The form of a POST (url and prompt may come in it); a GET has none.
Result<util::QueryArgs> postedForm(const authcontext::Request& r) {
  // No body is an empty form, not an error; a body that does not parse is passed up as one.
  if (r.Method != "POST" || !r.Body || r.Body->empty()) return util::QueryArgs{};
  return util::ParseQuery(*r.Body);
}

// The request URL for the debug log, with the code's value left out.
std::string withoutCode(const authcontext::Request& r) {
  util::QueryArgs q = r.Query();
  if (q.contains("code")) q["code"] = {"REDACTED"};
  return std::string(r.Path()) + "?" + util::EncodeQuery(q);
}

Value claimsValue(const Claims& claims) {
  ValueMap m;
  for (const auto& [k, v] : claims) m[k] = v;
  return Value(std::move(m));
}

}  // namespace

// Derives the nonce from the verifier, so the state row needs no extra column: the callback
// computes it again and compares. The "nonce:" prefix keeps it different from the PKCE challenge,
// which hashes the bare verifier and travels in the same URL.
std::string NonceFor(std::string_view verifier) {
  const std::string input = "nonce:" + std::string(verifier);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                            util::Base64Alphabet::kURL, false);
}

// Lets extra win over base, except that an empty text does not replace a filled one: "id" met by
// "" stays "id", "old" met by "new" becomes "new". Names missing from base are added even when
// empty.
void joinClaims(Claims& base, const Claims& extra, const zqlog::DebugLogger& debug) {
  for (const auto& [name, value] : extra) {
    auto it = base.find(name);
    if (it != base.end() && !it->second.empty() && it->second != value) {
      if (value.empty()) continue;
      debug.Debugf("Overwriting claim '%s:%s' with new value '%s'", name, it->second, value);
    }
    base[name] = value;
  }
}

Status AuthProvider::HandleLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                 authcontext::LoginResult& result) {
  // Every path below reads the store or calls the issuer.
  if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
  // Done before the dispatch, so a request whose server address cannot be worked out fails alike
  // for all three paths.
  HY_TRY_ASSIGN(locations::ServerAddress address, locations::NewServerAddressFromRequest(r.Incoming()));
  const std::string_view path = r.Path();
  // Both tests look for a substring, so a prefix before __login__ does not matter. A path that
  // matches neither gets the login page.
  if (path.find("__login__/callback") != std::string_view::npos) return AcceptCode(w, r, result);
  if (path.find("__login__/oauth2") != std::string_view::npos) return SubmitLogin(w, r, result);
  return loginPage(w, r, address);
}

Status AuthProvider::loginPage(project::ResponseWriter& w, const authcontext::Request& r,
                               const locations::ServerAddress& address) {
  const util::QueryArgs q = r.Query();
  const std::string url = first(q, "url");
  ValueMap data;
  data["Err"] = first(q, "err");
  data["Prefix"] = util::RelativePathToRoot(r.Path());
  data["Prompt"] = promptOn(first(q, "prompt"));
  // A target containing "embedded=1" is not used directly; it becomes the url parameter of the
  // dashboard's login address. "/c/?embedded=1" turns into
  // ".../#/login?url=%2Fc%2F%3Fembedded%3D1".
  data["Url"] = url.find("embedded=1") != std::string::npos ? address.DashboardLogin({{"url", {url}}}) : url;
  data["Notice"] = Settings()->Authentication.Notice;
  data["SystemDisplayName"] = branding_->SystemName();
  util::Header h;
  util::CacheNever(h);
  // Headers have to be set before Render sends the status and the page.
  for (const auto& [name, values] : h) {
    if (!values.empty()) w.SetHeader(name, values.front());
  }
  loginTemplate_.Render(w, 401, Value(std::move(data)));
  return Ok();
}

// Used both for the authorization request and for the code exchange, because OAuth2 requires the
// two redirect URIs to be identical. Both are built from the request's own address, so login and
// callback must come in under the same one.
std::string AuthProvider::redirectURL(const locations::ServerAddress& address) const {
  return address.AddPath("__login__/callback");
}

std::vector<std::string> AuthProvider::scopes() const {
  std::vector<std::string> s = {"openid", "profile", "email"};
  // The provider's extra scopes follow the three standard ones; the settings decide which there
  // are.
  for (std::string& extra : getProprietaryScopes(Settings()->OAuth2)) s.push_back(std::move(extra));
  return s;
}

Result<std::string> AuthProvider::generateLoginUrl(project::ResponseWriter& w, const authcontext::Request& r) {
  const util::QueryArgs q = r.Query();
  HY_TRY_ASSIGN(util::QueryArgs form, postedForm(r));
  HY_TRY_ASSIGN(locations::ServerAddress address, locations::NewServerAddressFromRequest(r.Incoming()));
  // The query wins over the posted form, and without either the user lands on the server's own
  // address.
  std::string target = first(q, "url");
  if (target.empty()) target = first(form, "url");
  if (target.empty()) target = address.String();
  debug_->Debugf("storing url to state: %s", target);

  const std::vector<std::string> requested = scopes();
  std::string joined;
  for (const std::string& s : requested) joined += (joined.empty() ? "" : ", ") + s;
  debug_->Debugf("Requesting scopes: %s", joined);

  const std::string state = newStateKey();
  // Stored even without PKCE: the nonce is made from it.
  const std::string verifier = GenerateVerifier();
  // Stored before the cookie is set and the URL is built: if the store fails, no browser is sent
  // off with a state that the callback could not find.
  HY_TRY(store::CreateOAuthLoginState(*store_, state, target, verifier));

  util::QueryArgs extra = {{"nonce", {NonceFor(verifier)}}};
  // The browser carries just the hash of the verifier. The verifier itself stays in the store
  // until the callback sends it with the code.
  if (usePKCE_) {
    extra["code_challenge"] = {S256Challenge(verifier)};
    extra["code_challenge_method"] = {"S256"};
  }
  if (config::IsGoogle(Settings()->OAuth2)) {
    if (const std::string userId = first(q, "user_id"); !userId.empty()) {
      // The subject is merely a hint to the issuer, so a failed or empty lookup is passed over and
      // the login goes on.
      if (auto sub = subFromId(userId); sub && !sub->empty()) extra["login_hint"] = {*sub};
    }
    // Read from the posted form, into which the login page carries the prompt. Consent with
    // offline access makes Google issue a refresh token again, which is what the callback's
    // prompt=1 redirect is after.
    if (promptOn(first(form, "prompt"))) {
      extra["prompt"] = {"consent"};
      extra["access_type"] = {"offline"};
    }
  }
  // Ties the state to this browser: a callback carrying a state that
  // another browser started is refused.
  w.SetHeader("Set-Cookie", stateCookie(state, kStateLifetimeSeconds, address.Scheme == "https"));
  return oauth_->AuthCodeURL(redirectURL(address), requested, state, extra);
}

Status AuthProvider::SubmitLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                 authcontext::LoginResult& result) {
  auto url = generateLoginUrl(w, r);
  // showError puts the outcome in result and reports success, so the caller follows
  // result.RedirectPath. The normal path writes its 302 itself and leaves result alone.
  if (!url) return showError(r, "generating redirect URL", url.error(), "Unknown User", {}, result);
  debug_->Debugf("redirecting to: %s", *url);
  w.SetHeader("Location", *url);
  w.WriteHeader(302);
  return Ok();
}

Status AuthProvider::AcceptCode(project::ResponseWriter& w, const authcontext::Request& r,
                                authcontext::LoginResult& result) {
  HY_TRY_ASSIGN(locations::ServerAddress address, locations::NewServerAddressFromRequest(r.Incoming()));
  // The state cookie serves one callback, whatever its outcome.
  w.SetHeader("Set-Cookie", stateCookie("", 0, address.Scheme == "https"));
  std::string action;
  store::UserRecord user;
  Status s = callback(r, result, action, user);
  if (s) return Ok();
  // The user is filled in partway through callback. An Id of 0 thus means the failure came before
  // a user was known, and the audit entry gets a placeholder name.
  if (user.Id == 0) return showError(r, action, s.error(), "Unknown User", {}, result);
  return showError(r, action, s.error(), user.Email, user, result);
}

// Runs the steps of the callback in order and stops at the first failure, leaving that step's name
// in action for the log. The user goes out by reference so that a later failure can still be
// audited under the right account.
Status AuthProvider::callback(const authcontext::Request& r, authcontext::LoginResult& result, std::string& action,
                              store::UserRecord& user) {
  debug_->Debugf("received request: %s", withoutCode(r));
  const util::QueryArgs q = r.Query();
  const std::string state = first(q, "state"), code = first(q, "code");
  auto failAs = [&action](const char* what, Error err) -> Status {
    action = what;
    return Unexpected(std::move(err));
  };
  if (state.empty()) return failAs("validate state", errors::New("no state returned from OAuth2 provider"));
  if (code.empty()) return failAs("handle authCode", errors::New("no code returned from OAuth2 provider"));
  std::string browserState;
  for (const util::Cookie& c : util::ReadCookies(r.Header, kStateCookie)) browserState = c.value;
  // Without a cookie browserState is empty and cannot equal state, which was found non-empty
  // above. The check comes before the store is read, so a refused browser leaves the row for the
  // one that started the login.
  if (!util::SameText(browserState, state)) {
    return failAs("validate state", errors::New("state does not match this browser"));
  }
  auto stored = store::GetOAuthLoginState(*store_, state);
  if (!stored) return failAs("validate state", Errorf("invalid or expired state: %w", stored.error()));
  debug_->Debugf("retrieved url from state: %s", stored->TargetURL);

  auto address = locations::NewServerAddressFromRequest(r.Incoming());
  if (!address) return failAs("obtain server address", address.error());
  const Context ctx = Context::Background();
  // The verifier is sent just with PKCE on, matching the challenge that generateLoginUrl added or
  // left out.
  auto token = oauth_->Exchange(ctx, code, redirectURL(*address), usePKCE_ ? stored->Verifier : "");
  if (!token) return failAs("obtain access token", token.error());
  // Once the exchange has worked the state is used up, and a repeat of the same callback finds no
  // row. A failed exchange returns earlier and keeps the row. A failed delete is logged and does
  // not stop the login.
  if (Status d = store::DeleteOAuthLoginState(*store_, state); !d) {
    debug_->Debugf("failed to delete login state: %v", d.error().Message());
  }
  // The verifier is passed even with PKCE off, because the nonce check is computed from it.
  auto profile = makeProfileGetter(ctx, *token, stored->Verifier);
  if (!profile) return failAs("obtain ID token", profile.error());
  auto found = userFromToken(*profile);
  if (!found) return failAs("obtain user record", found.error());
  // Assigned before the checks below, so a refusal from here on is audited under this user.
  user = found->User;

  // Comes before groups and tokens are written, so a refused user changes no memberships and
  // leaves no stored token.
  if (Status c = checkUserLogin(user, found->Groups); !c) {
    return failAs("enforce email and group constraints", c.error());
  }
  // No list means the claims said nothing about groups, and memberships stay as they are. An empty
  // list does go through.
  if (found->Groups) {
    if (Status g = applyGroups(*found->Groups, user); !g) return failAs("enforcing applying groups", g.error());
  }
  std::string target = stored->TargetURL;
  if (Status t = storeToken(user.Id, *token); !t) {
    // A missing refresh token is not fatal. With other issuers the login goes on without one; with
    // Google it ends here, logged out and sent to the login page with prompt=1 and the same
    // target. That returns Ok with AuthUserId unset, so it is neither a sign-in nor an audited
    // failure.
    if (!errors::Is(t.error(), rePromptError)) return failAs("storing refresh token", t.error());
    if (config::IsGoogle(Settings()->OAuth2)) {
      Settings()->Logger()->Infof("Unable to find refresh token for user %d, requesting login with prompt.", user.Id);
      result.Logout = true;
      result.RedirectPath =
          address->Login({{"prompt", {"1"}}, {"err", {std::string(kGoogleReprompt)}}, {"url", {target}}});
      return Ok();
    }
  }
  // A user without a name goes to the completion page first, which gets the original target as its
  // url.
  if (user.Username.empty()) {
    const std::string completion = address->Dashboard("/user-completion", {{"url", {target}}});
    debug_->Debugf("rewriting targetUrl from %s to %s", target, completion);
    target = completion;
  }
  debug_->Debugf("setting RedirectPath to: %s", target);
  // Set at the very end, so an AuthUserId in the result means that the steps above have passed.
  result.AuthUserId = user.Id;
  result.RedirectPath = target;
  return Ok();
}

// Verifies the ID token at once but puts off the user-info request until the returned getter is
// run. A bad token is therefore reported under "obtain ID token", a user-info failure under
// "obtain user record".
Result<ProfileGetter> AuthProvider::makeProfileGetter(const Context& ctx, const TokenData& token,
                                                      const std::string& verifier) {
  if (!token.IDToken) return Unexpected(errors::New("no id_token in token response"));
  jwt::VerifyOptions opts;
  opts.Issuer = issuer_.Issuer;
  opts.Audience = oauth_->Settings().ClientID;
  opts.Algorithms = issuer_.Algorithms;
  opts.CheckIssuedAt = true;
  RemoteKeySet* keys = keySet_.get();
  HY_TRY_ASSIGN(jwt::VerifiedToken verified,
                jwt::Verify(*token.IDToken, [&](const std::string& kid) { return keys->Key(ctx, kid); }, opts));
  HY_TRY_ASSIGN(Claims idClaims, DecodeClaims(verified.ClaimsJSON));
  // A token minted for another login cannot be spliced into this one.
  auto nonce = idClaims.find("nonce");
  if (nonce == idClaims.end() || !util::SameText(nonce->second, NonceFor(verifier))) {
    return Unexpected(errors::New("nonce mismatch"));
  }
  const std::string userInfoURL = issuer_.UserInfoURL;
  const std::string accessToken = token.AccessToken;
  auto debug = debug_;
  // Captures copies, so the getter does not depend on the token or on this call's arguments still
  // being alive.
  return ProfileGetter([idClaims, userInfoURL, accessToken, debug, ctx]() -> Result<Claims> {
    Claims claims = idClaims;
    debug->Debugf("IDToken claims: %v", claimsValue(claims));
    // There is no fallback to the ID token's claims alone: without the endpoint the login fails.
    if (userInfoURL.empty()) return Unexpected(errors::New("the issuer offers no user-info endpoint"));
    HY_TRY_ASSIGN(IssuerAnswer a, GetWithBearer(ctx, userInfoURL, accessToken));
    if (a.Status != 200) return Unexpected(Errorf("%s: HTTP status %d", userInfoURL, a.Status));
    HY_TRY_ASSIGN(Claims info, DecodeClaims(a.Body));
    debug->Debugf("UserInfo claims: %v", claimsValue(info));
    // User-info must describe the user the ID token names.
    auto sub = info.find("sub");
    if (sub != info.end() && sub->second != claims["sub"]) {
      return Unexpected(errors::New("the user-info subject differs from the ID token's"));
    }
    // The ID token is the base: user-info may add to it or replace values, but cannot blank one.
    joinClaims(claims, info, *debug);
    return claims;
  });
}

// The first refusal wins: the enforcer, if there is one, then the address, then the permitted
// groups.
Status AuthProvider::checkUserLogin(const store::UserRecord& user,
                                    const std::optional<std::vector<std::string>>& groups) {
  if (enforcer_) HY_TRY(enforcer_->Enforce(user));
  HY_TRY(checkEmailAllowed(user.Email));
  return checkUserIsMemberOfPermittedGroups(groups);
}

Status AuthProvider::applyGroups(const std::vector<std::string>& groups, const store::UserRecord& user) {
  const auto& o = Settings()->OAuth2;
  auto provisioner = groupmanagement::NewGroupProvisioner(*store_, user, Attributes().Group.GroupsEnabled,
                                                          {o.GroupsAutoProvision, o.GroupsByUniqueId}, debug_);
  // The provisioner asks for the list through a callback; here it is already known, so the
  // callback just returns it.
  return provisioner->UpdateGroupMembership([&groups]() -> Result<std::vector<std::string>> { return groups; });
}

// Ends a failed login without failing the request: the full error goes to the log, an audit entry
// is written, and the browser is sent to the welcome page with one of two short codes. Returning
// Ok is what lets the caller act on result.
Status AuthProvider::showError(const authcontext::Request& r, std::string_view action, const Error& err,
                               const std::string& attemptUsername, const store::UserRecord& user,
                               authcontext::LoginResult& result) {
  Settings()->Logger()->Errorf("OAuth2 handling error trying to %s: %s", action, err.Message());
  auditing::AuditByUser(*store_, user, store::AuditAction::UserLoginFailure, {{"object", &user}}, attemptUsername);
  const bool policy = api::IsApiErrorCode(err, 8) || api::IsApiErrorCode(err, 107);
  HY_TRY_ASSIGN(locations::ServerAddress address, locations::NewServerAddressFromRequest(r.Incoming()));
  result.RedirectPath = address.DashboardPath("welcome", {{"msg", {policy ? "policyError" : "loginError"}}});
  result.ResultBody = "{}";
  return Ok();
}

}  // namespace halyard::auth::providers::oauth2
