/*
 * Builds helpers from literal listener, server and configured values, then reads back the policy,
 * the pre-flight headers, the warnings or the validation result. Lists are compared in order, so a
 * change in the order of resolution fails here just as a lost origin does. The node name is "N"
 * throughout, which makes the origin derived from it easy to spot.
 */
#include "services/cors/cors_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zqlog/capturing_logger.h"

namespace halyard::services::cors {
namespace {

using V = std::vector<std::string>;

TEST(CORSHelperTest, ResolvesListenerServerAndConfiguredOrigins) {
  struct Case {
    const char* name;
    std::string http, https, server;
    V configured;
    V want;
  } cases[] = {
      {"http port", ":3939", "", "", {},
       {"http://127.0.0.1:3939", "http://127.0.1.1:3939", "http://localhost:3939", "http://N:3939"}},
      {"default ports dropped", "0.0.0.0:80", ":443", "", {},
       {"http://127.0.0.1", "http://127.0.1.1", "http://localhost", "http://N", "https://127.0.0.1",
        "https://127.0.1.1", "https://localhost", "https://N"}},
      {"named default port", ":http", "", "", {},
       {"http://127.0.0.1", "http://127.0.1.1", "http://localhost", "http://N"}},
      {"443 on the http listener is kept", ":443", "", "", {},
       {"http://127.0.0.1:443", "http://127.0.1.1:443", "http://localhost:443", "http://N:443"}},
      {"no colon, no listener", "3939", "", "", {}, {}},
      {"server then configured, trimmed", "", "", "https://rsc.example.com/app//",
       {" https://a.example.com/ ", "http://b.example.com"},
       {"https://rsc.example.com/app", "https://a.example.com", "http://b.example.com"}},
      {"invalid entries skipped", "", "", "rsc.example.com", {"ftp://x", "https://ok"}, {"https://ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = NewCORSHelper(nullptr, "N", c.http, c.https, c.server, c.configured);
    const CORSPolicy p = helper->MiddlewareConfig();
    EXPECT_FALSE(p.AllowAllOrigins);
    EXPECT_EQ(p.AllowOrigins, c.want);
  }
}

TEST(CORSHelperTest, FixedMethodsHeadersCredentialsAndMaxAge) {
  const CORSPolicy p = NewCORSHelper(nullptr, "N", ":3939", "", "", {})->MiddlewareConfig();
  EXPECT_EQ(p.AllowMethods, (V{"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"}));
  EXPECT_EQ(p.AllowHeaders, (V{"Origin", "Content-Length", "Content-Type", "Authorization"}));
  EXPECT_TRUE(p.AllowCredentials);
  EXPECT_EQ(p.MaxAge, Duration(std::chrono::hours(12)));
}

TEST(CORSHelperTest, WarnsAboutEachSkippedEntryAsReceived) {
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
  NewCORSHelper(logger, "N", "", "", "  example.com/ ", {"*", "ws://x"});
  EXPECT_EQ(logger->Messages(), (V{"Warning: skipping invalid CORS.AllowOrigin \"  example.com/ \"",
                                   "Warning: skipping invalid CORS.AllowOrigin \"ws://x\""}));
}

TEST(CORSHelperTest, PreflightHeadersEchoOnlyAListedOrigin) {
  auto helper = NewCORSHelper(nullptr, "N", ":3939", "", "", {"https://app.example.com/"});
  util::Header req;
  req.Set("Origin", "https://app.example.com");
  util::Header resp;
  // A value set beforehand shows that the helper replaces; appending would leave two values and
  // fail the size check below.
  resp.Set("Access-Control-Allow-Methods", "stale");
  helper->HeadersToResponseWriter(resp, req);
  EXPECT_EQ(resp.Get("Access-Control-Allow-Origin"), "https://app.example.com");
  EXPECT_EQ(resp.Values("Access-Control-Allow-Methods").size(), 1u);
  EXPECT_EQ(resp.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,HEAD");
  EXPECT_EQ(resp.Get("Access-Control-Allow-Headers"), "Origin,Content-Length,Content-Type,Authorization");
  EXPECT_EQ(resp.Get("Access-Control-Allow-Credentials"), "true");
  // The policy's 12 hours in seconds: 12 * 3600.
  EXPECT_EQ(resp.Get("Access-Control-Max-Age"), "43200");

  // Other origins, a different case, or a path never match.
  for (std::string origin : {"https://evil.example.com", "HTTPS://APP.EXAMPLE.COM", ""}) {
    SCOPED_TRACE(origin);
    util::Header other;
    other.Set("Origin", origin);
    util::Header out;
    // A refused origin still gets the other pre-flight headers; the absent
    // Access-Control-Allow-Origin is what makes a browser reject the answer.
    helper->HeadersToResponseWriter(out, other);
    EXPECT_FALSE(out.Has("Access-Control-Allow-Origin"));
    EXPECT_EQ(out.Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(out.Get("Access-Control-Max-Age"), "43200");
    EXPECT_FALSE(helper->AllowsOrigin(origin));
  }
}

TEST(CORSHelperTest, WildcardAllowsEveryOriginButNeverCredentials) {
  auto helper = NewCORSHelper(nullptr, "N", ":3939", "", "", {"https://a.example.com", " */"});
  const CORSPolicy p = helper->MiddlewareConfig();
  EXPECT_TRUE(p.AllowAllOrigins);
  EXPECT_TRUE(p.AllowOrigins.empty());
  EXPECT_FALSE(p.AllowCredentials);
  EXPECT_TRUE(helper->Validate());
  EXPECT_TRUE(helper->AllowsOrigin("https://anything.example.org"));

  util::Header req;
  req.Set("Origin", "https://evil.example.com");
  util::Header resp;
  // Preset so that the check below proves removal: merely not writing the header would leave
  // "true" beside the wildcard.
  resp.Set("Access-Control-Allow-Credentials", "true");
  helper->HeadersToResponseWriter(resp, req);
  EXPECT_EQ(resp.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(resp.Has("Access-Control-Allow-Credentials"));
}

TEST(CORSHelperTest, ValidateFailsWithoutAnyOrigin) {
  // "nope" has no scheme and is skipped, and without listeners or a server address nothing is left
  // to allow.
  auto helper = NewCORSHelper(nullptr, "N", "", "", "", {"nope"});
  auto st = helper->Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "conflict settings: all origins disabled");
  EXPECT_TRUE(NewCORSHelper(nullptr, "N", "", "", "https://rsc.example.com", {})->Validate());
}

}  // namespace
}  // namespace halyard::services::cors
