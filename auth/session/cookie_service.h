// Login sessions: the signed "dockhand" cookie names a cookie record in the
// database; the record holds the user, the provider, the XSRF token (also
// sent readable as "HLX-XSRF") and the session's times. The cookie filter
// decides when each operation runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/authcontext/provider.h"
#include "auth/session/cookie_store.h"
#include "store/cookies.h"
#include "store/store.h"
#include "util/value.h"
#include "zqlog/debug_logger.h"

namespace halyard::auth::session {

inline constexpr std::string_view kSessionCookie = "dockhand";
inline constexpr std::string_view kXSRFCookie = "HLX-XSRF";
inline constexpr std::string_view kXSRFHeader = "X-Hlx-Xsrf";
inline constexpr std::string_view kCookieKey = "cookie_key";

struct CookieFilterOptions {
  bool EnforceXSRF = true;
  Duration SessionLifetime{};
  // 0 turns inactivity checks and activity marking off.
  Duration InactiveLifetime{};
};

// The result flags of ValidateCookie.
enum CookieCheck : int {
  kCookieValid = 1,
  kCookieNoRecordId = 2,
  kCookieNoUser = 4,
  kCookieLogout = 8,
  kCookieXSRFMismatch = 16,
};

// What a record says about the request, for the filter to apply.
struct CookieAuth {
  bool Logout = false;
  // Set when the record authenticated the request: the cached record,
  // shared rather than copied.
  std::shared_ptr<const store::UserRecord> User;
  std::string ProvidedBy;
  int64_t CookieCreationTime = 0;
  bool XSRFFailure = false;
};

class serverCookieService {
 public:
  serverCookieService(std::shared_ptr<zqlog::DebugLogger> debug, std::shared_ptr<authcontext::AuthProvider> provider,
                      std::shared_ptr<authcontext::SessionEnforcer> sessionEnforcer, CookieFilterOptions options,
                      std::shared_ptr<CookieStore> cookieStore, std::shared_ptr<store::Store> store);

  // The record a session of these values names; none (no error) without a
  // text "cookie_key" or when no record has it.
  [[nodiscard]] Result<std::shared_ptr<const store::CookieRecord>> LoadCookie(const SessionValues& values);
  // Checks in order: record id, user id, provider, XSRF token present, the
  // header against the token (constant time; a missing header is empty).
  int ValidateCookie(const store::CookieRecord& record, std::string_view xsrfHeader, std::string_view url) const;
  // ValidateCookie, then the user and the session enforcer. A database or
  // enforcer failure is returned.
  [[nodiscard]] Result<CookieAuth> LoadAuthFromCookie(const store::CookieRecord& record, std::string_view xsrfHeader,
                                                      std::string_view url);
  // Now after the expiry (equal is not expired).
  bool IsCookieExpired(const store::CookieRecord& record) const;
  bool IsCookieInactive(const store::CookieRecord& record) const;
  // Now after the last use plus the smaller of a tenth of the inactive
  // lifetime and 60 seconds.
  bool NeedsActivityMarker(const store::CookieRecord& record) const;
  [[nodiscard]] Status UpdateCookieActivityMarker(const store::CookieRecord& record);
  // A new record for the user with fresh key and XSRF token; the session
  // names it. The Set-Cookie values: the XSRF cookie, then the session.
  [[nodiscard]] Result<std::vector<std::string>> CreateCookie(Session& session, int64_t userId);
  // Deletes the record the session names; with deleteAll the session's
  // values are cleared first and its rewritten Set-Cookie value returned.
  // The XSRF cookie is left alone.
  [[nodiscard]] Result<std::optional<std::string>> DeleteCookie(Session& session, bool deleteAll);

  const CookieFilterOptions& Options() const { return options_; }
  // Max-Age of both cookies: the lifetime in whole seconds.
  int64_t MaxAgeSeconds() const;

 private:
  template <class... A>
  void debugf(std::string_view format, const A&... args) const {
    if (debug_) debug_->Debugf(format, args...);
  }

  std::shared_ptr<authcontext::AuthProvider> provider_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<authcontext::SessionEnforcer> sessionEnforcer_;
  CookieFilterOptions options_;
  std::shared_ptr<CookieStore> cookieStore_;
  std::shared_ptr<store::Store> store_;
};

// The cookie store options of the login cookies: Path "/", Max-Age the
// lifetime in whole seconds, Secure as asked, SameSite as configured.
CookieOptions LoginCookieOptions(Duration lifetime, bool secure, std::string sameSite);

}  // namespace halyard::auth::session
