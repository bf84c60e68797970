// Login attempts as requests carry them (the JSON body of a form login, or
// HTTP Basic credentials) and the reserved login, logout and challenge
// paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/authcontext/request.h"
#include "util/errors.h"

namespace halyard::auth::login {

struct Attempt {
  std::string Username;           // "username"
  std::string Password;           // "password"
  bool InvalidatePassword = false;  // "invalidate_password"
  std::string ChallengeId;        // "challenge"
  std::string ChallengeResponse;  // "response"
  friend bool operator==(const Attempt&, const Attempt&) = default;
};

// Reads the JSON body of a login: "unsupported method" for anything but
// POST, "missing form body" without a body, else the decoding error with
// the fields decoded before it left in attempt. Unknown keys are ignored;
// key names match regardless of case.
[[nodiscard]] Status ParseAttempt(const authcontext::Request& r, Attempt& attempt);

// HTTP Basic credentials of the "Authorization" header (scheme in any
// case). None without error for an absent header or another scheme;
// "Unable to extract credentials" for a Basic value that does not decode.
[[nodiscard]] Result<std::optional<Attempt>> BasicAttempt(const authcontext::Request& r);

// Whether a path has the marker segment after a slash, at any depth, with
// nothing after it but a slash and more: "/a/__login__", "/__login__/x".
// "/content/x/__logout__y" is not a logout path.
bool IsLoginPath(std::string_view path);
bool IsLogoutPath(std::string_view path);
bool IsCaptchaPath(std::string_view path);
// False when path is none of the three: one scan in place of three.
bool MayBeReservedPath(std::string_view path);

}  // namespace halyard::auth::login
