/*
 * Issues and recognises the cookie that marks a client as having signed in to an account before.
 * Issue stores the lowered account name, a random id, the issue time and, when a state function is
 * set, a keyed mark of the account's current state. Find accepts the cookie only if the name
 * matches and the mark equals one made afresh, so a change of state ends the tokens issued before
 * it.
 */
#include "auth/httpauth/device_tokens.h"

#include <sodium.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "store/user_search.h"
#include "store/users.h"
#include "util/encoding.h"
#include "util/random.h"
#include "util/same_text.h"

namespace halyard::auth::httpauth {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Used as the hash key in markKey, which ties the derived key to this one purpose. Changing the
// label invalidates every token that carries a state mark.
constexpr std::string_view kMarkLabel = "halyard device token state";

int64_t seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// No script of a page needs the token. Browsers refuse a cookie marked
// SameSite=None without Secure; without the attribute they keep it as they
// keep the session cookie's legacy copy, so the token lives wherever the
// session does.
session::CookieOptions tokenOptions(const session::CookieOptions& base) {
  session::CookieOptions o = base;
  o.HttpOnly = true;
  if (!o.Secure && std::string_view(o.SameSite) == "None") o.SameSite = std::string();
  return o;
}

std::array<unsigned char, 32> markKey(std::string_view keySource) {
  if (sodium_init() < 0) std::abort();
  std::array<unsigned char, 32> key{};
  // BLAKE2b takes a key of at most 64 bytes: the source is hashed down.
  crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(keySource.data()),
                     keySource.size(), reinterpret_cast<const unsigned char*>(kMarkLabel.data()), kMarkLabel.size());
  return key;
}

}  // namespace

DeviceTokens::DeviceTokens(std::string_view keySource, session::CookieOptions options, AccountState state,
                           session::CookieStore::Clock now)
    : store_(keySource, tokenOptions(options), now),
      state_(std::move(state)),
      now_(now ? std::move(now) : session::CookieStore::Clock([] { return std::chrono::system_clock::now(); })),
      markKey_(markKey(keySource)) {}

// The state can contain the password hash, so the cookie gets only a keyed 16-byte digest of it,
// 22 characters in unpadded Base64.
std::string DeviceTokens::stateMark(std::string_view state) const {
  unsigned char out[16];
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(state.data()), state.size(),
                     markKey_.data(), markKey_.size());
  return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(out), sizeof out),
                            util::Base64Alphabet::kURL, false);
}

std::optional<DeviceTokens::Found> DeviceTokens::Find(const util::Header& header, std::string_view account) const {
  if (!header.Has("Cookie")) return std::nullopt;
  static const std::string legacy = std::string(kDeviceCookie) + "-legacy";
  auto values = store_.Find(header, kDeviceCookie);
  if (!values) values = store_.FindCopy(header, legacy, kDeviceCookie);
  if (!values) return std::nullopt;
  const auto name = values->find("account");
  const auto id = values->find("id");
  const auto issued = values->find("issued");
  if (name == values->end() || id == values->end() || issued == values->end() || id->second.empty()) {
    return std::nullopt;
  }
  if (name->second != store::LowerUnicode(account)) return std::nullopt;
  if (state_) {
    const auto mark = values->find("state");
    if (mark == values->end()) return std::nullopt;
    const std::optional<std::string> now = state_(account);
    if (!now || !util::SameText(mark->second, stateMark(*now))) return std::nullopt;
  }
  int64_t at = 0;
  // An unreadable time leaves at at 0, so the token still counts but looks decades old. The second
  // value of Found is true past half of MaxAge: with 1000 seconds, from an age of 501.
  std::from_chars(issued->second.data(), issued->second.data() + issued->second.size(), at);
  return Found{id->second, seconds(now_()) - at > store_.Options().MaxAge / 2};
}

Result<std::string> DeviceTokens::Issue(std::string_view account) const {
  HY_TRY_ASSIGN(std::string id, util::CryptoRandomString(24, kAlphabet));
  session::Session s = store_.SessionOf(kDeviceCookie, nullptr);
  s.Values = {{"account", store::LowerUnicode(account)}, {"id", std::move(id)}, {"issued", std::to_string(seconds(now_()))}};
  if (state_) {
    const std::optional<std::string> now = state_(account);
    // An account without a state gets an empty string and no error, so callers must check for it
    // before sending a cookie.
    if (!now) return std::string();
    s.Values["state"] = stateMark(*now);
  }
  return store_.Save(s);
}

// A missing user, a locked one and a failed lookup all give no state, so Find rejects the token
// and Issue makes none. Otherwise the state changes with the password hash and with the lock
// count, so a token from before a counted lock stays invalid after the account is unlocked.
DeviceTokens::AccountState StoredAccountState(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)](std::string_view account) -> std::optional<std::string> {
    auto user = store::GetUserByNameIgnoreCase(*store, account);
    if (!user || user->Locked) return std::nullopt;
    auto locks = store::CountUserLocks(*store, user->Id);
    if (!locks) return std::nullopt;
    // A user never locked keeps the state its tokens were made under before
    // locks were counted.
    if (*locks == 0) return std::move(user->PasswordHash);
    return user->PasswordHash + '\n' + std::to_string(*locks);
  };
}

}  // namespace halyard::auth::httpauth
