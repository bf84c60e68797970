// Device tokens: a cookie the server sets at a successful password sign-in,
// signed with the server key as the login session is and bound to the
// account's name, so that the client's later attempts at that account take
// a line of their own at the login gate. A token proves no identity and
// opens no session: every attempt still checks its password.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session/cookie_store.h"
#include "util/errors.h"
#include "util/http_header.h"

namespace halyard::auth::httpauth {

inline constexpr std::string_view kDeviceCookie = "halyard-device";

class DeviceTokens {
 public:
  // keySource: as the login session's store takes it; options: the
  // session cookie's, with the token's lifetime as MaxAge.
  DeviceTokens(std::string_view keySource, session::CookieOptions options, session::CookieStore::Clock now = {});

  struct Found {
    std::string id;
    // Past half its lifetime: a sign-in with it gets a fresh one.
    bool aging = false;
  };
  // The valid, unexpired token that header's cookies carry for account
  // (names compared ignoring case); none for a token of another account.
  std::optional<Found> Find(const util::Header& header, std::string_view account) const;
  // The Set-Cookie value of a fresh token for account.
  [[nodiscard]] Result<std::string> Issue(std::string_view account) const;

 private:
  session::CookieStore store_;
  session::CookieStore::Clock now_;
};

}  // namespace halyard::auth::httpauth
