#include "services/content/websocket_origin.h"

#include <gtest/gtest.h>

#include "cerrors/cerrors.h"

namespace halyard::services::content {
namespace {

struct Upgrade {
  std::string origin = "";  // empty: no Origin header
  bool cookie = true;  // authenticated by the session cookie, else by a key
  std::string host = "pub.example:3939";
  bool tls = false;
  std::string forwardedProto = "";
  bool websocket = true;
};

http::Request requestOf(const Upgrade& u) {
  http::Request r;
  r.Host = u.host;
  r.TLS = u.tls;
  if (u.websocket) {
    r.Header.Set("Connection", "keep-alive, Upgrade");
    r.Header.Set("Upgrade", "WebSocket");
  }
  if (!u.origin.empty()) r.Header.Set("Origin", u.origin);
  if (!u.forwardedProto.empty()) r.Header.Set("X-Forwarded-Proto", u.forwardedProto);
  return r;
}

TEST(WebsocketOriginCheckTest, RefusesCookieUpgradesFromOtherSitesOnly) {
  auto cors = cors::NewCORSHelper(nullptr, "node", "", "", "", {"https://partner.example"});
  const WebsocketOriginCheck withCORS("https://halyard.example/rsc/", cors);
  const WebsocketOriginCheck withoutCORS("", nullptr);
  struct Case {
    std::string name;
    const WebsocketOriginCheck& check;
    Upgrade upgrade;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"a foreign origin", withCORS, {.origin = "http://evil.example"}, false},
      {"the request's own host and scheme", withoutCORS, {.origin = "http://PUB.example:3939"}, true},
      {"the own host over another scheme", withoutCORS, {.origin = "https://pub.example:3939"}, false},
      {"the own host on another port", withoutCORS, {.origin = "http://pub.example:3940"}, false},
      {"default ports spelt out or not", withoutCORS, {.origin = "https://pub.example", .host = "pub.example:443", .tls = true}, true},
      {"the scheme a front proxy saw", withoutCORS, {.origin = "https://pub.example:3939", .forwardedProto = "https"}, true},
      {"the server's address", withCORS, {.origin = "https://halyard.example"}, true},
      {"a CORS origin", withCORS, {.origin = "https://partner.example"}, true},
      {"a CORS origin when CORS is off", withoutCORS, {.origin = "https://partner.example"}, false},
      {"a sandboxed page's null origin", withoutCORS, {.origin = "null"}, false},
      {"an origin with a trick host", withoutCORS, {.origin = "http://pub.example:3939@evil.example"}, false},
      {"no origin", withoutCORS, {}, true},
      {"authenticated by a key", withoutCORS, {.origin = "http://evil.example", .cookie = false}, true},
      {"not an upgrade", withoutCORS, {.origin = "http://evil.example", .websocket = false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestEnv env;
    env.RequestHasAuthCookie = c.upgrade.cookie;
    const Status st = c.check.Check(requestOf(c.upgrade), env);
    EXPECT_EQ(st.has_value(), c.allowed);
    if (!st) {
      auto* d = errors::As<cerrors::DescriptiveError>(st.error());
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->Code(), 403);
      EXPECT_EQ(d->Description(), "Websocket connections to content from other sites are not allowed.");
    }
  }
}

}  // namespace
}  // namespace halyard::services::content
