/*
 * Pins down the origin check and the fixed values of the SockJS settings. Requests are built in
 * memory and passed straight to CheckOrigin, so no socket is opened.
 */
#include "services/filters/sockjs_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "services/testing/response_recorder.h"

namespace halyard::services::filters {
namespace {

using namespace std::chrono_literals;

TEST(SockJSOptionsTest, OriginCheckFollowsTheSetting) {
  struct Case {
    const char* origin;  // "" sends no Origin header
    bool enforced;
    bool allowed;
  };
  // The first six rows run with the check on, the last two repeat refused origins with it off and
  // expect them to be accepted.
  const Case cases[] = {
      {"", true, true},
      {"https://halyard.example:3939", true, true},
      {"https://HALYARD.example:3939", true, true},
      {"https://halyard.example", true, false},  // the port is part of the host
      {"https://evil.example:3939", true, false},
      {"::not a url", true, false},
      {"https://evil.example:3939", false, true},
      {"::not a url", false, true},
  };
  for (const Case& c : cases) {
    http::Request r = testing::NewRequest("GET", "/content/x/__sockjs__/websocket", "halyard.example:3939");
    // Tests the first character: an empty string leaves the header out altogether, which is the
    // case the check lets through.
    if (*c.origin) r.Header.Set("Origin", c.origin);
    SockJSOptions content = NewSockJSOptions(false, 5s, 25s, "https://halyard.example:3939/", c.enforced);
    SockJSOptions api = NewSockJSOptionsAPI(5s, 25s, "https://halyard.example:3939/", c.enforced);
    // Both constructors must give the same verdict, as the setting applies to content and to the
    // server's own endpoint alike.
    EXPECT_EQ(content.CheckOrigin(r), c.allowed) << c.origin << " enforced=" << c.enforced;
    EXPECT_EQ(api.CheckOrigin(r), c.allowed) << c.origin << " enforced=" << c.enforced;
  }
}

TEST(SockJSOptionsTest, ScriptLocationAndFixedSettings) {
  EXPECT_EQ(NewSockJSOptions(false, 5s, 25s, "o", true).SockJSURL, "../../../../__assets__/sockjs.min.js");
  EXPECT_EQ(NewSockJSOptions(true, 5s, 25s, "o", true).SockJSURL, "../../../../../__assets__/sockjs.min.js");
  // The two delays have the same type, so swapped arguments would still compile; the different
  // values 7s and 30s make a mix-up show.
  SockJSOptions api = NewSockJSOptionsAPI(7s, 30s, "https://h/", false);
  EXPECT_EQ(api.SockJSURL, "../../__assets__/sockjs.min.js");
  EXPECT_EQ(api.ResponseLimit, 131072);
  EXPECT_TRUE(api.Websocket);
  EXPECT_FALSE(api.RawWebsocket);
  EXPECT_FALSE(api.SessionCookie);
  EXPECT_EQ(api.DisconnectDelay, 7s);
  EXPECT_EQ(api.HeartbeatDelay, 30s);
  EXPECT_EQ(api.Origin, "https://h/");
}

}  // namespace
}  // namespace halyard::services::filters
