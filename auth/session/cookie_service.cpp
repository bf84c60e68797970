/*
 * Creates, loads, checks and deletes the database records behind login cookies. For a request,
 * LoadCookie finds the record and LoadAuthFromCookie turns the flags of ValidateCookie into a
 * user, a logout or neither. Expiry, inactivity and the activity mark are separate calls that the
 * caller must make itself, since LoadAuthFromCookie does not look at those times. CreateCookie and
 * DeleteCookie change the stored record and the session together.
 */
#include "auth/session/cookie_service.h"

#include "api/api_error.h"
#include "caches/identity.h"
#include "store/identity_config.h"
#include "store/users.h"
#include "util/blocking.h"
#include "util/encoding.h"
#include "util/random.h"
#include "util/same_text.h"

namespace halyard::auth::session {

namespace {

// Used for the XSRF token and, passed as a function, as the source of record keys, so that the
// store code can draw a key itself.
Result<std::string> randomToken() {
  HY_TRY_ASSIGN(std::string bytes, util::CryptoRandomBytes(32));
  return util::Base64Encode(bytes);
}

bool isNotFound(const Error& err) {
  const api::ApiError* e = errors::As<api::ApiError>(err);
  return e != nullptr && e->Code == 4;
}

std::chrono::nanoseconds asChrono(Duration d) { return std::chrono::nanoseconds(d.ns); }

}  // namespace

CookieOptions LoginCookieOptions(Duration lifetime, bool secure, std::string sameSite) {
  CookieOptions o;
  o.Path = "/";
  // The cast drops fractions: 90.9 seconds give 90. A lifetime under one second gives 0, for which
  // FormatSetCookie writes neither Expires nor Max-Age.
  o.MaxAge = std::chrono::duration_cast<std::chrono::seconds>(asChrono(lifetime)).count();
  o.Secure = secure;
  o.SameSite = std::move(sameSite);
  return o;
}

serverCookieService::serverCookieService(std::shared_ptr<zqlog::DebugLogger> debug,
                                         std::shared_ptr<authcontext::AuthProvider> provider,
                                         std::shared_ptr<authcontext::SessionEnforcer> sessionEnforcer,
                                         CookieFilterOptions options, std::shared_ptr<CookieStore> cookieStore,
                                         std::shared_ptr<store::Store> store)
    : provider_(std::move(provider)),
      debug_(std::move(debug)),
      sessionEnforcer_(std::move(sessionEnforcer)),
      options_(options),
      cookieStore_(std::move(cookieStore)),
      store_(std::move(store)) {}

int64_t serverCookieService::MaxAgeSeconds() const { return cookieStore_->Options().MaxAge; }

Result<std::shared_ptr<const store::CookieRecord>> serverCookieService::LoadCookie(const SessionValues& values) {
  auto it = values.find(std::string(kCookieKey));
  if (it == values.end()) return nullptr;
  auto record = caches::GetSharedCookieRecord(*store_, it->second);
  if (!record) {
    if (isNotFound(record.error())) return nullptr;
    return Unexpected(record.error());
  }
  return std::move(*record);
}

// Stops at the first failed check, so one flag comes back, except for the mismatch, which is
// joined to kCookieValid.
int serverCookieService::ValidateCookie(const store::CookieRecord& record, std::string_view xsrfHeader,
                                        std::string_view url) const {
  if (record.Id == 0) {
    debugf("could not extract cookie info for incoming session for %v", url);
    return kCookieNoRecordId;
  }
  if (record.UserId == 0) {
    debugf("incoming session auth_id could not be converted for %v", url);
    return kCookieNoUser;
  }
  // After a change of provider, sessions made under the former one end in a logout.
  if (record.Provider != provider_->Name()) {
    debugf("Cookie created for invalid provider (%s), logging the user out.", record.Provider);
    return kCookieLogout;
  }
  // Must precede the comparison: a missing header arrives as empty text and would match an empty
  // token.
  if (record.XsrfToken.empty()) {
    debugf("No XSRF field in cookie, logging the user out.");
    return kCookieLogout;
  }
  if (util::SameText(xsrfHeader, record.XsrfToken)) return kCookieValid;
  if (options_.EnforceXSRF) debugf("XSRF header does not match the session for %v", url);
  // The user still counts as known: 1 | 16 = 17. The flag is set even with EnforceXSRF off;
  // LoadAuthFromCookie applies that option.
  return kCookieValid | kCookieXSRFMismatch;
}

Result<CookieAuth> serverCookieService::LoadAuthFromCookie(const store::CookieRecord& record,
                                                           std::string_view xsrfHeader, std::string_view url) {
  CookieAuth auth;
  int check = ValidateCookie(record, xsrfHeader, url);
  if (check & kCookieLogout) {
    auth.Logout = true;
    return auth;
  }
  // A record without an id or a user is no error: User stays null and the request remains
  // unauthenticated.
  if (!(check & kCookieValid)) return auth;
  HY_TRY_ASSIGN(auth.User, caches::GetSharedUserRecord(*store_, record.UserId));
  // Runs on the loaded user before the result is returned, so a refusal replaces the whole
  // CookieAuth and the caller sees no user.
  if (sessionEnforcer_) HY_TRY(sessionEnforcer_->Enforce(*auth.User));
  auth.ProvidedBy = provider_->Name();
  auth.CookieCreationTime =
      std::chrono::duration_cast<std::chrono::seconds>(record.CreatedTime.time_since_epoch()).count();
  auth.XSRFFailure = options_.EnforceXSRF && (check & kCookieXSRFMismatch);
  return auth;
}

bool serverCookieService::IsCookieExpired(const store::CookieRecord& record) const {
  return store::IdentityNow() > record.ExpiresTime;
}

bool serverCookieService::IsCookieInactive(const store::CookieRecord& record) const {
  // With an InactiveLifetime of 0 this turns true as soon as the clock passes the last use, so
  // callers must test for 0 first.
  return store::IdentityNow() > record.UsedTime + asChrono(options_.InactiveLifetime);
}

bool serverCookieService::NeedsActivityMarker(const store::CookieRecord& record) const {
  // A lifetime of 5 minutes gives 30 seconds; one hour would give 6 minutes and is capped at 60
  // seconds. This spares a store write on every request while the mark stays fresh well within the
  // lifetime.
  auto interval = std::min<std::chrono::nanoseconds>(asChrono(options_.InactiveLifetime) / 10, std::chrono::seconds(60));
  return store::IdentityNow() > record.UsedTime + interval;
}

Status serverCookieService::UpdateCookieActivityMarker(const store::CookieRecord& record) {
  return store::UpdateCookieLastUsedTime(*store_, record.Id);
}

Result<std::vector<std::string>> serverCookieService::CreateCookie(Session& session, int64_t userId) {
  HY_TRY_ASSIGN(std::string xsrf, randomToken());
  auto now = store::IdentityNow();
  // Uses the same number of seconds as the cookies' Max-Age, so record and cookies run out about
  // together.
  auto expires = now + std::chrono::seconds(MaxAgeSeconds());
  HY_TRY_ASSIGN(store::CookieRecord record,
                store::CreateUniqueCookieRecord(*store_, randomToken, userId, provider_->Name(), xsrf, expires));
  std::vector<std::string> cookies;
  CookieOptions xsrfOptions = cookieStore_->Options();
  // Scripts must read this cookie to send its token back in the XSRF header. The change is made on
  // a copy, so the store's options stay as they are.
  xsrfOptions.HttpOnly = false;
  cookies.push_back(FormatSetCookie(kXSRFCookie, xsrf, xsrfOptions, now));
  // Must come before Save, which signs the values the session holds at that moment.
  session.Values[std::string(kCookieKey)] = record.CookieKey;
  HY_TRY_ASSIGN(std::string saved, cookieStore_->Save(session));
  cookies.push_back(std::move(saved));
  return cookies;
}

Result<std::optional<std::string>> serverCookieService::DeleteCookie(Session& session, bool deleteAll) {
  std::optional<std::string> key;
  // Copied out before the values are cleared, or the record to delete could no longer be named.
  if (auto it = session.Values.find(std::string(kCookieKey)); it != session.Values.end()) key = it->second;
  std::optional<std::string> rewritten;
  if (deleteAll) {
    session.Values.clear();
    HY_TRY_ASSIGN(std::string saved, cookieStore_->Save(session));
    rewritten = std::move(saved);
  }
  // A session that names no record has nothing to delete, which counts as success.
  if (key) HY_TRY(store::DeleteCookieRecordByKey(*store_, *key));
  return rewritten;
}

}  // namespace halyard::auth::session
