/*
 * Authenticates requests in two filters. HeaderFilter tries a service token, then the provider's
 * own reading of the request; CookieFilter serves the logout, login and challenge paths, and
 * otherwise loads the user from the session cookie when the env has none. What they learn goes
 * into the RequestEnv, and the FilterOutcome says whether to pass on, fail or reply. Blocking work
 * attempted on a non-blocking thread ends in ErrWouldBlock, so one request may run through a
 * filter again elsewhere. Delays are never slept here: they travel as a HoldUntil time in the
 * outcome.
 */
#include "auth/session/filters.h"

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/login/login.h"
#include "locations/server_address.h"
#include "store/instrumentation.h"
#include "store/users.h"
#include "auth/authcontext/presented_key.h"
#include "util/blocking.h"
#include "util/io.h"
#include "util/random.h"
#include "util/url.h"

namespace halyard::auth::session {

namespace {

template <class... A>
void debugf(const std::shared_ptr<zqlog::DebugLogger>& d, std::string_view format, const A&... args) {
  if (d) d->Debugf(format, args...);
}

// Calling an empty std::function throws, so the default is filled in once, when a filter is built.
Clock orSystemClock(Clock c) {
  return c ? std::move(c) : Clock([] { return std::chrono::system_clock::now(); });
}

using TimePoint = std::chrono::system_clock::time_point;

// A passing outcome can carry a hold too: a key's pause is owed on success as well as on failure.
FilterOutcome next(std::optional<TimePoint> hold = std::nullopt) {
  FilterOutcome o;
  o.Next = true;
  o.HoldUntil = hold;
  return o;
}

FilterOutcome fail(Error err, std::optional<std::chrono::system_clock::time_point> hold = std::nullopt) {
  FilterOutcome o;
  o.Err = std::move(err);
  o.HoldUntil = hold;
  return o;
}

// Logins, logouts and challenges check passwords or write the store, and
// so does a session's activity mark: never on the I/O thread.
std::optional<FilterOutcome> blocksHere() {
  if (!util::InNonBlockingScope()) return std::nullopt;
  return fail(util::ErrWouldBlock);
}

// When the server began on r, on the filter's clock: a run after a hop to
// the pool starts later (behind other jobs there, or behind another
// request's proof of the same key), and a hold counted from then would add
// that wait to it.
TimePoint startOf(const authcontext::Request& r, const Clock& now) {
  // Received is on the steady clock and holds are on the filter's clock, so only the elapsed time
  // is carried over. If the filter's clock reads 12:00:05 and the request arrived 2 seconds ago,
  // the result is 12:00:03.
  const TimePoint t = now();
  // A default Received means no arrival was recorded; the start is then the present moment.
  if (r.Received == std::chrono::steady_clock::time_point{}) return t;
  const auto since = std::chrono::steady_clock::now() - r.Received;
  return t - std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
}

// hold, or began plus the pause the key lookup owes when that is later and
// r presented a key whose proof came from the cache: a timer on the reply,
// so the request holds no thread meanwhile. A hold, not an outcome, so
// that the outcome is built once where it is returned.
std::optional<TimePoint> keyHold(std::optional<TimePoint> hold, const authcontext::Request& r, TimePoint began) {
  if (!r.presentedKey || r.presentedKey->pause.count() == 0) return hold;
  const auto until = began + std::chrono::duration_cast<std::chrono::system_clock::duration>(r.presentedKey->pause);
  // The later time wins and the two are not added: a hold at began + 2 s with a pause of 3 s gives
  // began + 3 s, while a pause of 1 s leaves it at began + 2 s.
  if (!hold || *hold < until) hold = until;
  return hold;
}

// Fills in the default port, so an https URL without a port equals one that spells out 443. Other
// schemes without a port give empty text.
std::string portOf(const util::URL& u) {
  std::string p = u.Port();
  if (!p.empty()) return p;
  if (u.Scheme == "http") return "80";
  if (u.Scheme == "https") return "443";
  return "";
}

// The scheme counts besides the port: http on port 443 and https on port 443 are different
// origins.
bool sameOrigin(const util::URL& a, const util::URL& b) {
  return a.Scheme == b.Scheme && a.Hostname() == b.Hostname() && portOf(a) == portOf(b);
}

// A relative target the browser resolves on this server: no scheme, one
// leading slash (browsers read "/\" like "//"), no backslash or control
// character anywhere.
bool isLocalPath(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  // Read as unsigned char: where char is signed, bytes from 0x80 up would be negative, fall below
  // 0x20 and get every non-ASCII path refused.
  for (unsigned char c : target) {
    if (c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> FailedAuthHold(std::chrono::system_clock::time_point began,
                                                                    std::chrono::system_clock::time_point now) {
  // Counted from the start of the request, so the time the check took is part of the hold. The
  // random part varies it from one failure to the next.
  auto hold = began + kFailedAuthHoldMin + std::chrono::milliseconds(util::RandInt(0, 3000));
  // A check that outlasted the hold owes no further wait.
  if (hold <= now) return std::nullopt;
  return hold;
}

// The enforcer runs first, so a refused user leaves env untouched. A null enforcer skips the
// check; user must not be null, as it is dereferenced.
Status setAuthUser(RequestEnv& env, authcontext::SessionEnforcer* enforcer, const std::string& provider,
                   std::shared_ptr<const store::UserRecord> user) {
  if (enforcer) HY_TRY(enforcer->Enforce(*user));
  env.SetUser(std::move(user));
  env.AuthProvidedBy = provider;
  return Ok();
}

// Supplies the configuration section named in the slow login warning; an unlisted provider gives
// empty text.
std::string providerSection(std::string_view provider) {
  if (provider == "password") return "Password";
  if (provider == "pam") return "PAM";
  if (provider == "proxy") return "ProxyAuth";
  if (provider == "oauth2") return "OAuth2";
  if (provider == "ldap") return "LDAP";
  if (provider == "saml") return "SAML";
  return "";
}

// ---- header filter ----

HeaderFilter::HeaderFilter(std::shared_ptr<zqlog::DebugLogger> debug, std::shared_ptr<store::Store> store,
                           std::shared_ptr<authcontext::AuthProvider> provider,
                           std::shared_ptr<authcontext::SessionEnforcer> sessionEnforcer, bool basicAuth,
                           Duration keyActivityFrequency, Duration keyActivityJitter, Clock now)
    : basicAuth_(basicAuth),
      provider_(std::move(provider)),
      providerReadsBasic_(provider_->Attributes().SupportsBasicAuth),
      debug_(debug ? debug->WithSubRegion(provider_->Name()) : nullptr),
      serviceTokens_(store ? servicetoken::NewAuthenticator(store, keyActivityFrequency, keyActivityJitter) : nullptr),
      sessionEnforcer_(std::move(sessionEnforcer)),
      now_(orSystemClock(std::move(now))) {}

// Holds when basic auth is off for a provider that reads it, or when env already has a user or a
// service token. Run then skips the service token step as well as the provider.
bool HeaderFilter::passesOn(const RequestEnv& env) {
  return (!basicAuth_ && providerReadsBasic_) || env.UserAllowUnconfirmed() != nullptr || env.IsServiceToken();
}

// Names the account whose password Run would check, without checking it. It shares passesOn with
// Run, so both must keep agreeing on which requests are left alone.
std::optional<std::string> HeaderFilter::PasswordAccount(const authcontext::Request& r, const RequestEnv& env) {
  // Every request asks: the header settles most before the settings are read.
  auto attempt = login::BasicAttempt(r);
  // Two layers: a failed parse and a request without a basic attempt both name no account.
  if (!attempt || !attempt->has_value()) return std::nullopt;
  if (!providerReadsBasic_ || passesOn(env)) return std::nullopt;
  return std::move((*attempt)->Username);
}

// The order matters: service tokens come first, and only a request they leave undecided reaches
// the provider. An error at either step ends the run.
FilterOutcome HeaderFilter::Run(const authcontext::Request& r, RequestEnv& env) {
  if (passesOn(env)) {
    debugf(debug_, "passing to next for %v", r.Target);
    return next();
  }
  const auto began = startOf(r, now_);
  if (serviceTokens_) {
    auto token = serviceTokens_->Authenticate(r);
    // Holds the reply until the later of the failed login hold and the key's own pause.
    if (!token) return fail(token.error(), keyHold(FailedAuthHold(began, now_()), r, began));
    // An empty result is no refusal: without a key, or with one of another type, the provider
    // below gets its turn.
    if (token->has_value()) {
      debugf(debug_, "service token authenticated: %s for %v", (*token)->Name, r.Target);
      env.SetServiceToken(std::move(**token));
      return next(keyHold(std::nullopt, r, began));
    }
  }
  // A provider that reads passwords proves them with bcrypt.
  if (r.Header.Has("Authorization") && provider_->Attributes().HandlesCredentials) {
    if (auto blocked = blocksHere()) return *blocked;
  }
  auto user = provider_->AuthenticatedSharedUser(r);
  if (!user) return fail(user.error(), keyHold(FailedAuthHold(began, now_()), r, began));
  if (*user) {
    debugf(debug_, "provider found user id: %v for %v", (*user)->Id, r.Target);
    if (Status s = setAuthUser(env, sessionEnforcer_.get(), provider_->Name(), std::move(*user)); !s) {
      // The credentials were accepted and the enforcer refused the user, so only the key's pause
      // applies, not the failed login hold.
      return fail(s.error(), keyHold(std::nullopt, r, began));
    }
    debugf(debug_, "passing to next for %v", r.Target);
    FilterOutcome o = next(keyHold(std::nullopt, r, began));
    // Set for a user only; the service token path above leaves it false.
    o.SignedIn = true;
    return o;
  }
  debugf(debug_, "passing to next for %v", r.Target);
  // Nobody was recognised, which is not an error here. A key that was looked up still owes its
  // pause.
  return next(keyHold(std::nullopt, r, began));
}

// ---- cookie filter ----

CookieFilter::CookieFilter(CookieFilterDeps deps)
    : d_(std::move(deps)),
      cookie_(d_.debug ? d_.debug->WithSubRegion(d_.provider->Name()) : nullptr, d_.provider, d_.sessionEnforcer,
              d_.options, d_.cookieStore, d_.store) {
  // cookie_ was built in the initializer list from the logger without the sub-region and added its
  // own. Doing this earlier would add it twice there.
  if (d_.debug) d_.debug = d_.debug->WithSubRegion(d_.provider->Name());
  if (!d_.logger) d_.logger = zqlog::DefaultLogger();
  d_.now = orSystemClock(std::move(d_.now));
}

// The special paths are handled first, whether or not env has a user. The session is used only
// when env.User() is null, and a missing, expired or inactive one passes the request on
// unauthenticated.
FilterOutcome CookieFilter::Run(project::ResponseWriter& w, const authcontext::Request& r, RequestEnv& env) {
  // The session's values, shared: only the paths that change the session
  // make one.
  const std::shared_ptr<const SessionValues> values = d_.cookieStore->Find(r.Header, kSessionCookie);
  const auto loaded = [&] {
    Session session = d_.cookieStore->SessionOf(kSessionCookie, values.get());
    // Set on this session rather than in the store's options, which CreateCookie also copies for
    // the XSRF cookie.
    session.Options.HttpOnly = true;
    return session;
  };
  const std::string_view path = r.Path();
  // Each test once: every request asks all three, and one scan settles
  // them for almost every path.
  const bool reserved = login::MayBeReservedPath(path);
  const bool logout = reserved && login::IsLogoutPath(path);
  const bool loginPath = reserved && login::IsLoginPath(path);
  const bool captcha = reserved && login::IsCaptchaPath(path);
  // The provider's attributes read the settings: only the paths that may be
  // the login's or the challenge's need them.
  const bool mayBeSpecial = logout || loginPath || captcha;
  // The default attributes cannot matter when no path matched: each use below is paired with a
  // path test that is then false as well.
  const auto attributes = mayBeSpecial ? d_.provider->Attributes() : authcontext::ProviderAttributes{};
  // Logout needs no attribute and so works with any provider.
  const bool special = logout || (attributes.HandlesLogin && loginPath) || (attributes.SupportsChallenge && captcha);
  if (special) {
    // Refused before a handler starts, so the later run begins with nothing done.
    if (auto blocked = blocksHere()) return *blocked;
  }
  if (logout) {
    debugf(d_.debug, "handling logout for %v", r.Target);
    Session session = loaded();
    return handleLogoutAndRedirect(session);
  }
  if (attributes.HandlesLogin && loginPath) {
    debugf(d_.debug, "handling login for %v", r.Target);
    Session session = loaded();
    return handleLogin(w, r, session);
  }
  if (attributes.SupportsChallenge && captcha) {
    d_.provider->ChallengeHandler()->ServeHTTP(w);
    FilterOutcome o;
    // The handler wrote its answer to w, so the outcome carries no status or body of its own.
    o.Written = true;
    return o;
  }
  if (env.User() == nullptr) {
    // Starts as a success holding no record, so a request without a session and one whose record
    // is gone take the same path below.
    Result<std::shared_ptr<const store::CookieRecord>> record = nullptr;
    if (values) record = cookie_.LoadCookie(*values);
    if (!record) return fail(record.error());
    if (*record == nullptr) {
      debugf(d_.debug, "No cookie found. Passing to next for %v", r.Target);
      return next();
    }
    const store::CookieRecord& rec = **record;
    const bool inactivity = d_.options.InactiveLifetime.ns != 0;
    // A record past its time is not deleted here; the request just goes on without a user.
    if (!cookie_.IsCookieExpired(rec) && (!inactivity || !cookie_.IsCookieInactive(rec))) {
      // Named by its literal, whose form is settled at compile time; the
      // value is read in place.
      static_assert(kXSRFHeader == "X-Hlx-Xsrf");
      auto xsrf = r.Header.Values("X-Hlx-Xsrf");
      // Only the first value of the header counts. A missing header becomes empty text, which
      // ValidateCookie reports as a mismatch.
      auto auth = cookie_.LoadAuthFromCookie(rec, xsrf.empty() ? std::string_view() : std::string_view(xsrf.front()),
                                             r.Target);
      if (!auth) return fail(auth.error());
      if (auth->Logout) {
        Session session = loaded();
        // Removes the record and sends back an emptied session cookie. The request is answered
        // here with 200 and goes no further.
        auto rewritten = cookie_.DeleteCookie(session, true);
        if (!rewritten) return fail(rewritten.error());
        FilterOutcome o;
        o.Status = 200;
        if (*rewritten) o.Headers.Add("Set-Cookie", **rewritten);
        return o;
      }
      if (auth->User) {
        env.SetUser(std::move(auth->User));
        env.AuthProvidedBy = auth->ProvidedBy;
        env.RequestHasAuthCookie = true;
        env.CookieCreationTime = auth->CookieCreationTime;
        // The user is set despite the mismatch, and the request is not refused here: later code
        // must look at this flag. It is only raised, so a value set earlier is not reset.
        if (auth->XSRFFailure) env.XSRFFailure = true;
      }
      if (inactivity && cookie_.NeedsActivityMarker(rec)) {
        // Asked only once a mark is due, so a request with a fresh mark need not leave its thread
        // for it.
        if (auto blocked = blocksHere()) return *blocked;
        // Unlike a service token's use mark, a failed mark here fails the request.
        if (Status s = cookie_.UpdateCookieActivityMarker(rec); !s) return fail(s.error());
      }
    }
  }
  debugf(d_.debug, "passing to next for %v", r.Target);
  return next();
}

// Names the account a login POST would try, without logging in. The logout test comes first, as in
// Run, where logout wins over login.
std::optional<std::string> CookieFilter::PasswordAccount(const authcontext::Request& r) {
  const std::string_view path = r.Path();
  if (r.Method != "POST" || login::IsLogoutPath(path) || !login::IsLoginPath(path)) return std::nullopt;
  const auto attributes = d_.provider->Attributes();
  // A provider that handles the login without reading passwords names no account.
  if (!attributes.HandlesLogin || !attributes.HandlesCredentials) return std::nullopt;
  login::Attempt attempt;
  if (!login::ParseAttempt(r, attempt)) return std::nullopt;
  return std::move(attempt.Username);
}

// A failed usage record never fails the login.
void CookieFilter::userLogin(int64_t userId) {
  // Without this store no usage is recorded, and the user is not read either.
  if (!d_.istore) return;
  auto user = store::GetUserRecord(*d_.store, userId);
  if (!user) {
    d_.logger->Errorf("Cannot write out user login, continuing: user retrieval error: %s", user.error());
    return;
  }
  if (auto id = store::UserLoggedIn(*d_.istore, user->Guid); !id) {
    d_.logger->Errorf("Cannot write out user login, continuing, error: %s", id.error());
  }
}

// Works without a session too: with no key there is no record to delete, and the browser still
// gets an emptied cookie and the redirect.
FilterOutcome CookieFilter::handleLogoutAndRedirect(Session& session) {
  auto rewritten = cookie_.DeleteCookie(session, true);
  if (!rewritten) return fail(rewritten.error());
  FilterOutcome o;
  o.Status = 302;
  if (*rewritten) o.Headers.Add("Set-Cookie", **rewritten);
  o.Headers.Set("Location", "/");
  return o;
}

// Lets the provider decide, then applies its result in a fixed order: logout, new session, audit,
// and last the reply. By the time a redirect is checked, the sign-in has already taken effect.
FilterOutcome CookieFilter::handleLogin(project::ResponseWriter& w, const authcontext::Request& r, Session& session) {
  // Times the provider alone, for the slow login warning; waiting in a queue must not count
  // against it.
  const auto began = d_.now();
  // A refusal's hold counts from the arrival, as the header filter's: time
  // spent waiting for its turn is part of this caller's own hold, not added
  // to it.
  const auto arrived = startOf(r, d_.now);
  authcontext::LoginResult result;
  Status loginStatus = d_.provider->HandleLogin(w, r, result);
  if (!loginStatus) {
    // A fixed point in time, so the audit write that follows falls within the hold instead of
    // lengthening it.
    auto hold = FailedAuthHold(arrived, d_.now());
    // A failed attempt may match no user; the actor is then a blank record, and AttemptUsername is
    // passed beside it to tell what was tried.
    store::UserRecord actor = result.AuthUser.value_or(store::UserRecord{});
    auditing::AuditByUser(*d_.store, actor, store::AuditAction::UserLoginFailure, {{"object", &actor}},
                          result.AttemptUsername);
    return fail(loginStatus.error(), hold);
  }
  const auto took = d_.now() - began;
  if (took > std::chrono::nanoseconds(d_.warningDelay.ns)) {
    d_.logger->Warnf(
        "Warning: Authentication took longer than %d seconds, this may be indication of a problem with your "
        "authentication provider. Please review the logs. Enabling the %s.Logging configuration option may provide "
        "further details to diagnose this condition.",
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(d_.warningDelay.ns)).count(),
        providerSection(d_.provider->Name()));
  }
  FilterOutcome o;
  // An id of 0 means this step signed nobody in, as when the provider only redirects.
  o.SignedIn = result.AuthUserId != 0;
  if (result.Logout) {
    // Clears the session's values, so a sign-in in the same result finds no earlier record and is
    // audited as a plain login.
    auto rewritten = cookie_.DeleteCookie(session, true);
    if (!rewritten) return fail(rewritten.error());
    if (*rewritten) o.Headers.Add("Set-Cookie", **rewritten);
  }
  if (result.AuthUserId != 0) {
    // Read before CreateCookie, which stores a key and would make this true every time. It tells
    // what the cookie held, not whether that record still exists.
    const bool hadRecord = session.Values.count(std::string(kCookieKey)) > 0;
    // Deletes the old record but keeps the session's other values. CreateCookie then replaces the
    // key, so a key from before the login no longer names a session.
    auto deleted = cookie_.DeleteCookie(session, false);
    if (!deleted) return fail(deleted.error());
    auto created = cookie_.CreateCookie(session, result.AuthUserId);
    if (!created) return fail(created.error());
    for (std::string& c : *created) o.Headers.Add("Set-Cookie", std::move(c));
    userLogin(result.AuthUserId);
    auto user = store::GetUserRecord(*d_.store, result.AuthUserId);
    if (!user) return fail(user.error());
    // A login on top of an existing session is audited as WebSudo, a login without one as
    // UserLogin.
    if (hadRecord) {
      auditing::AuditByUser(*d_.store, *user, store::AuditAction::WebSudo, {{"object", &*user}});
    } else {
      auditing::AuditByUser(*d_.store, *user, store::AuditAction::UserLogin, {{"object", &*user}},
                            user->Guid.String(), user->Email);
    }
  }
  // A redirect takes precedence over a body when the result has both.
  if (!result.RedirectPath.empty()) {
    debugf(d_.debug, "redirecting %v to: %v", r.Target, result.RedirectPath);
    // Without a source of trusted entries, only this server's own origin and local paths are
    // accepted.
    std::vector<std::string> trusted = d_.trustedRedirects ? d_.trustedRedirects() : std::vector<std::string>{};
    if (Status s = CheckRedirect(result.RedirectPath, r, trusted); !s) {
      // A browser sent back by an identity provider reads a page, not the
      // API's JSON.
      std::optional<FilterOutcome> page = refusedRedirectPage(r, s.error(), result.AuthUserId != 0);
      FilterOutcome refusedOutcome = page ? std::move(*page) : fail(s.error());
      // The refusal is a new outcome, so the sign-in has to be carried over by hand.
      refusedOutcome.SignedIn = o.SignedIn;
      // The login cookies are set all the same.
      for (const auto& [name, values] : o.Headers) {
        // Add rather than Set: a login has two Set-Cookie values, and Set would leave only one.
        for (const std::string& v : values) refusedOutcome.Headers.Add(name, v);
      }
      return refusedOutcome;
    }
    // 303 makes the browser follow with a GET, so the login POST is not sent again to the target.
    o.Status = 303;
    o.Headers.Set("Location", result.RedirectPath);
    return o;
  }
  if (!result.ResultBody.empty()) {
    o.Status = 200;
    o.Body = std::move(result.ResultBody);
    return o;
  }
  // With neither redirect nor body, the provider has answered through w itself.
  o.Written = true;
  return o;
}

// Returns none whenever the plain error should go out instead: no error page is configured, the
// error is not code 97, the server address cannot be found, or rendering fails.
std::optional<FilterOutcome> CookieFilter::refusedRedirectPage(const authcontext::Request& r, const Error& refusal,
                                                              bool signedIn) const {
  const api::ApiError* e = api::AsApiError(refusal);
  if (!d_.errorPage || e == nullptr || e->Code != 97) return std::nullopt;
  auto address = locations::NewServerAddressFromRequest(r.Incoming());
  if (!address) return std::nullopt;
  io::StringWriter body;
  // The link leads to the server's own address, not to the refused target.
  const Value data(ValueMap{{"Title", "Error"},
                            {"Error", e->Message()},
                            {"Detail", signedIn ? Value("You are signed in; only the address to return to was refused.")
                                                : Value()},
                            {"LinkHref", address->String()},
                            {"LinkText", "Continue"}});
  if (Status rendered = d_.errorPage->RenderToWriter(body, data); !rendered) {
    if (d_.logger) d_.logger->Errorf("Cannot render the refused redirect page: %s", rendered.error().Message());
    return std::nullopt;
  }
  FilterOutcome o;
  // An error without a response code of its own is sent as 400.
  o.Status = e->ResponseCode == 0 ? 400 : e->ResponseCode;
  o.Headers.Set("Content-Type", d_.errorPage->ContentType());
  o.Body = std::move(body.out);
  return o;
}

// Accepts a local path, a URL on the server's own origin, or one on a trusted origin; any other
// target that parses gets code 97. The server's origin is taken from the request itself.
Status CheckRedirect(std::string_view target, const authcontext::Request& r, const std::vector<std::string>& trusted) {
  HY_TRY_ASSIGN(util::URL u, util::ParseURL(target));
  HY_TRY_ASSIGN(locations::ServerAddress address, locations::NewServerAddressFromRequest(r.Incoming()));
  // Without a host only a plain local path passes: "/home" is accepted, while "home" lacks the
  // leading slash and "mailto:someone" has a scheme.
  if (u.Host.empty()) {
    if (u.Scheme.empty() && isLocalPath(target)) return Ok();
    return Unexpected(api::NewApiUserError(97));
  }
  if (sameOrigin(u, address)) return Ok();
  for (const std::string& entry : trusted) {
    HY_TRY_ASSIGN(util::URL t, util::ParseURL(entry));
    // Only the origin of an entry is compared; a path in it does not narrow what it trusts.
    if (sameOrigin(u, t)) return Ok();
  }
  return Unexpected(api::NewApiUserError(97));
}

}  // namespace halyard::auth::session
