// Device tokens: a cookie the server sets at a successful password sign-in,
// signed with the server key as the login session is and bound to the
// account's name, its password and its count of locks as they were then,
// so that the client's later attempts at that account take a line of their
// own at the login gate and pass a spent budget of failed checks. A token
// proves no identity and opens no session: every attempt still checks its
// password.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session/cookie_store.h"
#include "util/errors.h"
#include "util/http_header.h"

namespace halyard::store {
class Store;
}

namespace halyard::auth::httpauth {

inline constexpr std::string_view kDeviceCookie = "halyard-device";

class DeviceTokens {
 public:
  // What a token of the account is bound to now (its stored password hash,
  // empty where the provider keeps none, and how often it was locked);
  // none while the account may hold no token (locked, unknown). A token
  // made under another state is ended: a password change or reset, or a
  // lock, ends every token of the account made before it.
  using AccountState = std::function<std::optional<std::string>(std::string_view account)>;

  // keySource: as the login session's store takes it; options: the
  // session cookie's, with the token's lifetime as MaxAge. state: none
  // binds tokens to the name alone.
  DeviceTokens(std::string_view keySource, session::CookieOptions options, AccountState state = {},
               session::CookieStore::Clock now = {});

  struct Found {
    std::string id;
    // Past half its lifetime: a sign-in with it gets a fresh one.
    bool aging = false;
  };
  // The valid, unexpired token that header's cookies carry for account
  // (names compared ignoring case), read from its "-legacy" copy only when
  // the cookie itself is missing or invalid; none for a token of another
  // account or of an earlier state of the account.
  std::optional<Found> Find(const util::Header& header, std::string_view account) const;
  // The Set-Cookie value of a fresh token for account; an empty text while
  // the account may hold none.
  [[nodiscard]] Result<std::string> Issue(std::string_view account) const;
  // The attributes the token is written with.
  const session::CookieOptions& Options() const { return store_.Options(); }

 private:
  // The token's mark of state, keyed so that the cookie tells nothing of
  // the hash.
  std::string stateMark(std::string_view state) const;

  session::CookieStore store_;
  AccountState state_;
  session::CookieStore::Clock now_;
  std::array<unsigned char, 32> markKey_{};
};

// The state of accounts as the store holds them: the password hash of an
// unlocked user with its count of locks, none for a locked or unknown one.
DeviceTokens::AccountState StoredAccountState(std::shared_ptr<store::Store> store);

}  // namespace halyard::auth::httpauth
