/*
 * Checks the text of SockJS frames and the handler's answers to requests. The handler test sends
 * each table row through one shared Handler into a fresh recorder and expects the connection not
 * to be taken over, then sends complete requests that must take it over. The rows run first so
 * that the session flag is tested before any request that may start a session.
 */
#include "sockjs/server.h"

#include <gtest/gtest.h>

#include "services/testing/response_recorder.h"

namespace halyard::sockjs {
namespace {

using services::testing::ResponseRecorder;
using Strings = std::vector<std::string>;

TEST(SockJSFramesTest, ArrayAndCloseFramesQuoteTheirText) {
  EXPECT_EQ(ArrayFrame({}), "a[]");
  // The expected text is a raw string: the newline in the third message must come out as a
  // backslash and the letter n.
  EXPECT_EQ(ArrayFrame({"a", "b\"c", "d\ne"}), R"(a["a","b\"c","d\ne"])");
  EXPECT_EQ(CloseFrame(3000, "Go away!"), R"(c[3000,"Go away!"])");
  EXPECT_EQ(CloseFrame(4506, "say \"x\""), R"(c[4506,"say \"x\""])");
}

TEST(SockJSFramesTest, ABrowsersFrameIsAnArrayOfStringsOrOneString) {
  struct Case {
    std::string frame;
    bool ok;
    Strings want;
  };
  const std::vector<Case> cases = {
      {R"(["a","b"])", true, {"a", "b"}},
      {R"("one")", true, {"one"}},
      {R"([])", true, {}},
      {R"(["0#0|m|h\u00e9"])", true, {"0#0|m|h\xc3\xa9"}},
      {R"([1])", false, {}},
      {R"({"a":1})", false, {}},
      {R"(["a")", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto got = DecodeMessages(c.frame);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SockJSHandlerTest, AnswersItsOwnPathsAndRefusesBadUpgrades) {
  Options opts;
  opts.SockJSURL = "../../__assets__/sockjs.min.js";
  bool sessionMade = false;
  Handler h(opts, [&](std::shared_ptr<SockJSSession>, SessionEnv) -> boost::asio::awaitable<void> {
    sessionMade = true;
    co_return;
  });
  struct Case {
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string body;  // a part of the body
  };
  // Has no key: the "no key" row gets 400 with exactly this set, and the good handshake further
  // down adds one.
  const std::vector<std::pair<std::string, std::string>> upgrade = {
      {"Upgrade", "websocket"}, {"Connection", "keep-alive, Upgrade"}, {"Sec-WebSocket-Version", "13"}};
  const std::vector<Case> cases = {
      {"greeting", "GET", "/", {}, 200, "Welcome to SockJS!"},
      {"info", "GET", "/info", {}, 200, "\"cookie_needed\":false"},
      {"info preflight", "OPTIONS", "/info", {}, 204, ""},
      {"iframe", "GET", "/iframe.html", {}, 200, "src=\"../../__assets__/sockjs.min.js\""},
      {"versioned iframe", "GET", "/iframe-1.6.1.html", {}, 200, "SockJS.bootstrap_iframe()"},
      {"no upgrade", "GET", "/000/s/websocket", {}, 400, "Can \"Upgrade\" only to \"WebSocket\"."},
      {"no connection upgrade", "GET", "/000/s/websocket", {{"Upgrade", "websocket"}}, 400, "\"Connection\" must be"},
      {"no key", "GET", "/000/s/websocket", upgrade, 400, "Bad websocket handshake."},
      {"post", "POST", "/000/s/websocket", upgrade, 405, ""},
      {"dotted session", "GET", "/000/s.x/websocket", upgrade, 404, "404 page not found"},
      {"raw websocket", "GET", "/websocket", upgrade, 404, "404 page not found"},
      {"unknown transport", "GET", "/000/s/nope", {}, 404, "404 page not found"},
      {"xhr preflight", "OPTIONS", "/000/s/xhr_streaming", {}, 204, ""},
      {"polling by GET", "GET", "/000/s/xhr", {}, 404, "404 page not found"},
      {"send to no session", "POST", "/000/s/xhr_send", {}, 404, "404 page not found"},
      {"jsonp send to no session", "POST", "/000/s/jsonp_send", {}, 404, "404 page not found"},
      {"htmlfile without callback", "GET", "/000/s/htmlfile", {}, 500, "\"callback\" parameter required"},
      {"jsonp with a bad callback", "GET", "/000/s/jsonp?c=a(b)", {}, 500, "invalid \"callback\" parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.Method = c.method;
    // Splits "/000/s/jsonp?c=a(b)" into the path "/000/s/jsonp" and the query "c=a(b)". Without a
    // question mark q is npos, and substr(0, q) below keeps the whole path.
    const std::size_t q = c.path.find('?');
    if (q != std::string::npos) r.URL.RawQuery = c.path.substr(q + 1);
    for (const auto& [k, v] : c.headers) r.Header.Add(k, v);
    ResponseRecorder w;
    h.Serve(w, r, c.path.substr(0, q));
    EXPECT_EQ(w.Code(), c.code);
    // An empty expected body is found at position 0 of any text, so rows such as the preflights
    // test only the code and the takeover.
    EXPECT_NE(w.Body().find(c.body), std::string::npos) << w.Body();
    EXPECT_FALSE(w.TakenOver());
  }
  EXPECT_FALSE(sessionMade);

  // A good handshake takes the connection over; the session starts there.
  http::Request r;
  r.Method = "GET";
  for (const auto& [k, v] : upgrade) r.Header.Add(k, v);
  r.Header.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  ResponseRecorder w;
  h.Serve(w, r, "/000/s/websocket");
  EXPECT_TRUE(w.TakenOver());
  // So does a receiving request of each HTTP transport.
  for (const std::string transport : {"xhr", "xhr_streaming", "eventsource", "htmlfile", "jsonp"}) {
    SCOPED_TRACE(transport);
    http::Request post;
    // Both xhr transports are posted, the others use GET. The query's callback serves htmlfile,
    // which gets 500 without one in the table, and jsonp.
    post.Method = transport.starts_with("xhr") ? "POST" : "GET";
    post.URL.RawQuery = "c=cb";
    ResponseRecorder pw;
    h.Serve(pw, post, "/000/s/" + transport);
    EXPECT_TRUE(pw.TakenOver());
  }
}

}  // namespace
}  // namespace halyard::sockjs
