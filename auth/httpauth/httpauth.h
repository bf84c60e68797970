// Carries the authentication steps over the HTTP layer's own request and
// response: the request view they read, and their outcome written as the
// reply (status, cookies, redirects, errors as the API renders them, and
// the failed-authentication hold).
#pragma once

#include <cstddef>
#include <memory>

#include "auth/authcontext/request.h"
#include "auth/httpauth/account_gate.h"
#include "auth/httpauth/device_tokens.h"
#include "auth/session/filters.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "services/filter.h"
#include "util/activity_tracker.h"

namespace halyard::auth::httpauth {

// The view of r; with readBody, the body read whole, up to limit bytes
// (a longer body fails with "request body too large").
[[nodiscard]] Result<authcontext::Request> FromHTTP(const http::Request& r, bool readBody, size_t limit = 1 << 20);

// Whether the cookie filter reads this request's body (a login post).
bool NeedsBody(const http::Request& r);

// Writes what a step decided, unless it went on or already wrote: the
// hold, then the headers, then the error's reply or the status and body.
// Returns whether the chain goes on.
bool Apply(const session::FilterOutcome& outcome, const http::Request& r, http::ResponseWriter& w);

// What the password steps share: the gate whose lines they take turns in
// and the device tokens that give a client its own line. No gate: no lines.
struct LoginGuard {
  std::shared_ptr<AccountGate> gate;
  // None: no tokens are read or set.
  std::shared_ptr<const DeviceTokens> devices;
};

// The front handler's filters over the steps: the header filter (rows
// "keyAuthSession", "tokenAuthSession" and "<provider>AuthSessionHeader"),
// the session-cookie filter ("<provider>AuthSessionCookie"), and
// "UserActivity", which marks the confirmed user (0 without one) through
// tracker and fails the request when that fails. A refused authentication
// is answered here, after its hold. With a gate, the steps that check a
// password (HTTP Basic credentials, a form login) first take a turn in the
// line of the client's address (util::ClientAddress) or of its device token
// at the account; one that must wait requeues the exchange and runs again
// in turn, and one the gate refuses is answered as a failed login without a
// check. A sign-in sets a device token cookie (kDeviceCookie).
services::Filter NewAuthHeaderFilter(std::shared_ptr<session::HeaderFilter> filter, LoginGuard guard = {});
services::Filter NewAuthCookieFilter(std::shared_ptr<session::CookieFilter> filter, LoginGuard guard = {});
// Whether the cookie filter can act on r: it reads the session from the
// "Cookie" lines and handles the login, logout and challenge paths; any
// other request passes on untouched.
bool CookieFilterApplies(const http::Request& r, const services::RequestEnv& env);
services::Filter NewUserActivityFilter(std::shared_ptr<util::ActivityTracker> tracker);
// Whether the activity filter marks r: an authenticated user's request.
inline bool HasActivity(const http::Request&, const services::RequestEnv& env) {
  return env.AuthenticatedUserId() != 0;
}

}  // namespace halyard::auth::httpauth
