#include "services/content/websocket_origin.h"

#include <gtest/gtest.h>

#include "cerrors/cerrors.h"
#include "util/client_address.h"
#include "zqlog/test_support.h"

namespace halyard::services::content {
namespace {

struct Upgrade {
  std::string origin = "";  // empty: no Origin header
  bool cookie = true;  // authenticated by the session cookie, else by a key
  std::string host = "pub.example:3939";
  bool tls = false;
  std::string forwardedProto = "";
  bool websocket = true;
  std::string peer = "192.0.2.7:40000";  // the connection's peer
  std::string forwardedHost = "";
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
  if (!u.forwardedHost.empty()) r.Header.Set("X-Forwarded-Host", u.forwardedHost);
  r.RemoteAddr = u.peer;
  r.Target = "/content/1/ws";
  return r;
}

constexpr const char* kFrontProxy = "10.0.0.5:40000";

TEST(WebsocketOriginCheckTest, RefusesCookieUpgradesFromOtherSitesOnly) {
  struct FrontProxiesCleared {
    ~FrontProxiesCleared() { (void)util::SetFrontProxies({}); }
  } cleared;
  ASSERT_TRUE(util::SetFrontProxies({"10.0.0.5"}));
  zqlog::testing::DefaultLoggerCapture log;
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
      {"the scheme a front proxy saw", withoutCORS,
       {.origin = "https://pub.example:3939", .forwardedProto = "https", .peer = kFrontProxy}, true},
      {"the scheme an appending front proxy added", withoutCORS,
       {.origin = "https://pub.example:3939", .forwardedProto = "http, https", .peer = kFrontProxy}, true},
      {"the scheme a client put before an appending proxy's", withoutCORS,
       {.origin = "https://pub.example:3939", .forwardedProto = "https, http", .peer = kFrontProxy}, false},
      {"the host and scheme a front proxy saw", withoutCORS,
       {.origin = "https://pub.example", .host = "internal:3939", .forwardedProto = "https", .peer = kFrontProxy,
        .forwardedHost = "pub.example"},
       true},
      {"the scheme a peer not listed claims", withoutCORS,
       {.origin = "https://pub.example:3939", .forwardedProto = "https"}, false},
      {"the same again", withoutCORS, {.origin = "https://pub.example:3939", .forwardedProto = "https"}, false},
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
  // Once, for the refusal that only a listed proxy's headers would have let
  // through; other refusals say nothing.
  const std::string line =
      "Refused a websocket upgrade to content from 192.0.2.7:40000 with Origin https://pub.example:3939: that is "
      "the address its forwarded headers name, which count only from a front proxy listed in HTTP.FrontProxy; list "
      "the proxy there";
  const std::string text = log.Text();
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("Refused a websocket"), text.find(line)) << text;
}

}  // namespace
}  // namespace halyard::services::content
