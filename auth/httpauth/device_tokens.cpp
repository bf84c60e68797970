#include "auth/httpauth/device_tokens.h"

#include <charconv>
#include <chrono>

#include "store/user_search.h"
#include "util/random.h"

namespace halyard::auth::httpauth {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

int64_t seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// No script of a page needs the token.
session::CookieOptions unreadable(session::CookieOptions o) {
  o.HttpOnly = true;
  return o;
}

}  // namespace

DeviceTokens::DeviceTokens(std::string_view keySource, session::CookieOptions options,
                           session::CookieStore::Clock now)
    : store_(keySource, unreadable(std::move(options)), now),
      now_(now ? std::move(now) : session::CookieStore::Clock([] { return std::chrono::system_clock::now(); })) {}

std::optional<DeviceTokens::Found> DeviceTokens::Find(const util::Header& header, std::string_view account) const {
  if (!header.Has("Cookie")) return std::nullopt;
  const auto values = store_.Find(header, kDeviceCookie);
  if (!values) return std::nullopt;
  const auto name = values->find("account");
  const auto id = values->find("id");
  const auto issued = values->find("issued");
  if (name == values->end() || id == values->end() || issued == values->end() || id->second.empty()) {
    return std::nullopt;
  }
  if (name->second != store::LowerUnicode(account)) return std::nullopt;
  int64_t at = 0;
  std::from_chars(issued->second.data(), issued->second.data() + issued->second.size(), at);
  return Found{id->second, seconds(now_()) - at > store_.Options().MaxAge / 2};
}

Result<std::string> DeviceTokens::Issue(std::string_view account) const {
  HY_TRY_ASSIGN(std::string id, util::CryptoRandomString(24, kAlphabet));
  session::Session s = store_.SessionOf(kDeviceCookie, nullptr);
  s.Values = {{"account", store::LowerUnicode(account)}, {"id", std::move(id)}, {"issued", std::to_string(seconds(now_()))}};
  return store_.Save(s);
}

}  // namespace halyard::auth::httpauth
