#include "auth/httpauth/device_tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "auth/session/cookie_service.h"

namespace halyard::auth::httpauth {
namespace {

using namespace std::chrono_literals;

const std::string kKey(64, 'k');

// The cookie's value and its attributes, from a Set-Cookie value.
std::pair<std::string, std::string> split(const std::string& setCookie) {
  const size_t eq = setCookie.find('='), semi = setCookie.find(';');
  return {setCookie.substr(eq + 1, semi - eq - 1), setCookie.substr(semi)};
}

util::Header cookies(const std::string& line) {
  util::Header h;
  h.Set("Cookie", line);
  return h;
}

// Browsers drop a SameSite=None cookie without Secure: on plain HTTP the
// token goes without the attribute, and keeps the session's otherwise.
TEST(DeviceTokensTest, AttributesFollowTheSessionCookieWhereBrowsersKeepThem) {
  const struct {
    std::string sameSite;
    bool secure;
    std::string want;
  } cases[] = {
      {"None", false, "; HttpOnly"},
      {"None", true, "; HttpOnly; Secure; SameSite=None"},
      {"Lax", false, "; HttpOnly; SameSite=Lax"},
      {"Lax", true, "; HttpOnly; Secure; SameSite=Lax"},
      {"", false, "; HttpOnly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sameSite + (c.secure ? " secure" : ""));
    DeviceTokens tokens(kKey, session::LoginCookieOptions(Duration(90 * 24h), c.secure, c.sameSite));
    auto set = tokens.Issue("ann");
    ASSERT_TRUE(set);
    ASSERT_TRUE(set->starts_with("halyard-device=")) << *set;
    std::string attributes = split(*set).second;
    // The expiry's date changes from run to run.
    attributes.erase(attributes.find("; Expires="), attributes.find("; Max-Age=") - attributes.find("; Expires="));
    EXPECT_EQ(attributes, "; Path=/; Max-Age=7776000" + c.want);
  }
}

// The token is read from its legacy copy only when the cookie itself is
// missing or does not verify; a token of another account, or one signed
// with another key, is no token.
TEST(DeviceTokensTest, ReadsTheLegacyCopyOnlyInPlaceOfAMissingToken) {
  DeviceTokens tokens(kKey, session::LoginCookieOptions(Duration(90 * 24h), false, "None"));
  DeviceTokens foreign(std::string(64, 'x'), session::LoginCookieOptions(Duration(90 * 24h), false, "None"));
  const std::string ann = split(tokens.Issue("ann").value()).first;
  const std::string ann2 = split(tokens.Issue("ann").value()).first;
  const std::string bob = split(tokens.Issue("bob").value()).first;
  const std::string forged = split(foreign.Issue("ann").value()).first;
  const auto idOf = [&](const std::string& value) {
    return tokens.Find(cookies("halyard-device=" + value), "ann").value().id;
  };
  const struct {
    std::string name, line;
    std::optional<std::string> id;
  } cases[] = {
      {"the token", "a=1; halyard-device=" + ann, idOf(ann)},
      {"the legacy copy alone", "halyard-device-legacy=" + ann + "; a=1", idOf(ann)},
      {"both: the token", "halyard-device-legacy=" + ann2 + "; halyard-device=" + ann, idOf(ann)},
      {"a forged token beside the copy", "halyard-device=" + forged + "; halyard-device-legacy=" + ann, idOf(ann)},
      {"another account's", "halyard-device=" + bob, std::nullopt},
      {"signed with another key", "halyard-device=" + forged, std::nullopt},
      {"the copy under another name", "halyard-devicex=" + ann, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = tokens.Find(cookies(c.line), "ANN");
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (found) {
      EXPECT_EQ(found->id, *c.id);
    }
  }
  EXPECT_FALSE(tokens.Find(util::Header(), "ann"));
}

// A token holds while the account is as it was when the token was made: a
// new password hash ends it, an account without a state (locked) refuses it
// while it has none, an unknown account has none, and none is made for an
// account that may hold none.
TEST(DeviceTokensTest, APasswordChangeEndsTheAccountsTokens) {
  std::map<std::string, std::optional<std::string>> accounts = {{"ann", "$2a$04$first"}};
  DeviceTokens tokens(kKey, session::LoginCookieOptions(Duration(90 * 24h), false, "Lax"),
                      [&](std::string_view account) -> std::optional<std::string> {
                        auto it = accounts.find(std::string(account));
                        return it == accounts.end() ? std::nullopt : it->second;
                      });
  const util::Header first = cookies("halyard-device=" + split(tokens.Issue("ann").value()).first);
  EXPECT_TRUE(tokens.Find(first, "ann"));
  accounts["ann"] = std::nullopt;
  EXPECT_FALSE(tokens.Find(first, "ann"));
  EXPECT_EQ(tokens.Issue("ann").value(), "");
  accounts["ann"] = "$2a$04$first";
  EXPECT_TRUE(tokens.Find(first, "ann"));
  accounts["ann"] = "$2a$04$second";
  EXPECT_FALSE(tokens.Find(first, "ann")) << "made under the old password";
  const util::Header second = cookies("halyard-device=" + split(tokens.Issue("ann").value()).first);
  EXPECT_TRUE(tokens.Find(second, "ann"));
  accounts.erase("ann");
  EXPECT_FALSE(tokens.Find(second, "ann"));
}

}  // namespace
}  // namespace halyard::auth::httpauth
