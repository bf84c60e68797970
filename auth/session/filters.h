// The authentication steps of the front handler's filter chain: the header
// filter (service tokens, then a provider that reads request headers) and
// the session-cookie filter (login, logout and challenge paths, otherwise
// the login session). Each step's result says whether the chain goes on and
// what the reply carries; the web layer's filters apply it, holding a
// failed authentication's reply until its time (no thread waits).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/authcontext/provider.h"
#include "auth/servicetoken/info.h"
#include "auth/servicetoken/servicetoken.h"
#include "auth/session/cookie_service.h"
#include "project/response_writer.h"
#include "project/template.h"
#include "services/request_env.h"
#include "store/store.h"
#include "util/http_header.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::auth::session {

using Clock = std::function<std::chrono::system_clock::time_point()>;

using services::RequestEnv;

// The result of one filter step.
struct FilterOutcome {
  // Call the next step of the chain.
  bool Next = false;
  // The step answered through the response writer itself (a challenge, or
  // a provider's own reply); nothing below applies.
  bool Written = false;
  // Otherwise the reply: status (0 with Err), headers to add (Set-Cookie,
  // Location) and body. Headers apply with Next too.
  int Status = 0;
  util::Header Headers;
  std::string Body;
  // Stop with this error (the front handler renders it).
  std::optional<Error> Err;
  // The reply leaves no earlier than this.
  std::optional<std::chrono::system_clock::time_point> HoldUntil;
  // A password check passed: the request signed a user in.
  bool SignedIn = false;
};

// The shortest failed-authentication hold.
inline constexpr std::chrono::milliseconds kFailedAuthHoldMin{2000};

// The failed-authentication hold: 2000 ms plus a uniform 0..2999 ms after
// the attempt began; none when that has passed.
std::optional<std::chrono::system_clock::time_point> FailedAuthHold(std::chrono::system_clock::time_point began,
                                                                    std::chrono::system_clock::time_point now);

// Runs the session enforcer on the user and, when it passes, records the
// user (shared, never copied) and the provider's name.
[[nodiscard]] Status setAuthUser(RequestEnv& env, authcontext::SessionEnforcer* enforcer, const std::string& provider,
                                 std::shared_ptr<const store::UserRecord> user);

class HeaderFilter {
 public:
  // store: only the key filter passes one; then service tokens are tried
  // first. basicAuth is Authentication.BasicAuth, read once here.
  HeaderFilter(std::shared_ptr<zqlog::DebugLogger> debug, std::shared_ptr<store::Store> store,
               std::shared_ptr<authcontext::AuthProvider> provider,
               std::shared_ptr<authcontext::SessionEnforcer> sessionEnforcer, bool basicAuth,
               Duration keyActivityFrequency, Duration keyActivityJitter, Clock now = {});
  // The holds it sets (a refusal's, a cached key proof's pause) count from
  // r.Received when it is set, else from the call.
  FilterOutcome Run(const authcontext::Request& r, RequestEnv& env);
  // The user name whose password Run would check (HTTP Basic credentials
  // that the provider reads), or none.
  std::optional<std::string> PasswordAccount(const authcontext::Request& r, const RequestEnv& env);

 private:
  // Whether Run leaves this request to the next step untouched.
  bool passesOn(const RequestEnv& env);

  bool basicAuth_;
  std::shared_ptr<authcontext::AuthProvider> provider_;
  // Whether the provider reads HTTP Basic credentials: a trait of its kind,
  // not a setting, so asked once rather than on every request (the
  // password provider's attributes read the settings).
  bool providerReadsBasic_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<servicetoken::Authenticator> serviceTokens_;
  std::shared_ptr<authcontext::SessionEnforcer> sessionEnforcer_;
  Clock now_;
};

struct CookieFilterDeps {
  std::shared_ptr<zqlog::Logger> logger;
  std::shared_ptr<zqlog::DebugLogger> debug;
  std::shared_ptr<authcontext::AuthProvider> provider;
  std::shared_ptr<store::Store> store;
  // Usage instrumentation; logins are recorded there when present.
  std::shared_ptr<store::InstrumentationStore> istore;
  std::shared_ptr<CookieStore> cookieStore;
  std::shared_ptr<authcontext::SessionEnforcer> sessionEnforcer;
  CookieFilterOptions options;
  // Authentication.WarningDelay.
  Duration warningDelay = std::chrono::seconds(10);
  // Server.TrustedRedirect, read per login.
  std::function<std::vector<std::string>()> trustedRedirects;
  // The page (templates/error.html) a browser gets when the address a
  // sign-in would return it to is refused; without one it gets API error 97.
  std::optional<project::Template> errorPage;
  Clock now;
};

class CookieFilter {
 public:
  explicit CookieFilter(CookieFilterDeps deps);
  // w receives what a challenge or a provider writes itself.
  FilterOutcome Run(project::ResponseWriter& w, const authcontext::Request& r, RequestEnv& env);
  // The user name of a form login whose password Run would check, or none
  // (another path or method, a provider without credentials, a body that is
  // no attempt).
  std::optional<std::string> PasswordAccount(const authcontext::Request& r);

  FilterOutcome handleLogin(project::ResponseWriter& w, const authcontext::Request& r, Session& session);
  FilterOutcome handleLogoutAndRedirect(Session& session);
  serverCookieService& cookies() { return cookie_; }

 private:
  void userLogin(int64_t userId);
  // The error page for a refused redirect, with the way to the server's
  // own address; none for another failure or when it cannot be made.
  std::optional<FilterOutcome> refusedRedirectPage(const authcontext::Request& r, const Error& refusal,
                                                   bool signedIn) const;

  CookieFilterDeps d_;
  serverCookieService cookie_;
};

// Whether a login may redirect to target: a bare path (no scheme or host,
// one leading "/" not followed by "/" or "\", no backslash or control
// character), or a URL of the server's own scheme, host name and port, or
// of a trusted entry's. An unparsable target or entry is returned as the
// error; a refused one is API error 97.
[[nodiscard]] Status CheckRedirect(std::string_view target, const authcontext::Request& r,
                                   const std::vector<std::string>& trusted);

// The configuration section that names a provider's logging switch.
std::string providerSection(std::string_view provider);

}  // namespace halyard::auth::session
