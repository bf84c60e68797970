/*
 * Checks the extractors through their factories, on whole paths as a SockJS client would send
 * them. The first test compares every field of a successful split, the second the exact error
 * texts, and the third the two extractors that read a single letter. The paths are chosen around
 * the point where reading stops, because that point decides both Matched and which segment counts
 * as the session.
 */
#include "proxy/extractor/extractor.h"

#include <gtest/gtest.h>

namespace halyard::proxy::extractor {
namespace {

// Extracted and its Params laid flat. The cases fill it by position, so a change in field order
// must be carried through all of them.
struct Want {
  std::string prefix, matched, token, worker;
  bool subapp = false;
  std::string robustId;
  bool robustOpened = false;
  std::string session;
};

TEST(ExtractorTest, ReadsParametersInAnyOrderAndStopsAtTheFirstForeignSegment) {
  struct Case {
    std::string name;
    bool reconnect;
    std::string path;
    Want want;
  };
  // The session is the second segment after the last parameter read. In "upper-case letter"
  // reading stops before /T=zzz, so T=zzz takes the server's place and 123 becomes the session.
  const std::vector<Case> cases = {
      {"plain", false, "/content/42/__sockjs__/t=abc/w=w1/s=0/123/xyz/xhr",
       {"/content/42", "/content/42/__sockjs__/t=abc/w=w1/s=0", "abc", "w1", false, "", false, "xyz"}},
      {"worker first", false, "/content/42/__sockjs__/w=w1/s=True/t=abc/123/xyz/xhr",
       {"/content/42", "/content/42/__sockjs__/w=w1/s=True/t=abc", "abc", "w1", true, "", false, "xyz"}},
      {"new robust", true, "/c/__sockjs__/t=abc/w=w1/s=1/n=r1/123/xyz/websocket",
       {"/c", "/c/__sockjs__/t=abc/w=w1/s=1/n=r1", "abc", "w1", true, "r1", false, "xyz"}},
      {"opened robust", true, "/c/__sockjs__/o=r1/t=abc/w=w1/s=f/123/xyz/websocket",
       {"/c", "/c/__sockjs__/o=r1/t=abc/w=w1/s=f", "abc", "w1", false, "r1", true, "xyz"}},
      // Without reconnection n is not a parameter: it becomes the server segment.
      {"n not read", false, "/c/__sockjs__/t=abc/w=w1/s=0/n=r1/xyz/websocket",
       {"/c", "/c/__sockjs__/t=abc/w=w1/s=0", "abc", "w1", false, "", false, "xyz"}},
      // Letter case matters: T is not the token, so reading stops there.
      {"upper-case letter", false, "/c/__sockjs__/t=abc/w=w1/s=0/T=zzz/123/xyz",
       {"/c", "/c/__sockjs__/t=abc/w=w1/s=0", "abc", "w1", false, "", false, "123"}},
      {"first marker", false, "/a/__sockjs__/t=1/w=2/s=0/__sockjs__/x/y",
       {"/a", "/a/__sockjs__/t=1/w=2/s=0", "1", "2", false, "", false, "x"}},
      {"info has no session", false, "/a/__sockjs__/t=1/w=2/s=0/info",
       {"/a", "/a/__sockjs__/t=1/w=2/s=0", "1", "2", false, "", false, ""}},
      {"iframe has no session", false, "/a/__sockjs__/t=1/w=2/s=0/iframe.html",
       {"/a", "/a/__sockjs__/t=1/w=2/s=0", "1", "2", false, "", false, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewExtractor(c.reconnect)->Extract(c.path);
    // Stops the test on a failure, since the lines below look into the result.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Prefix, c.want.prefix);
    // Matched shows where reading ended, and keeps the parameters in the order they were sent.
    EXPECT_EQ(got->Matched, c.want.matched);
    EXPECT_EQ(got->Params.Token, c.want.token);
    EXPECT_EQ(got->Params.WorkerId, c.want.worker);
    EXPECT_EQ(got->Params.Subapp, c.want.subapp);
    EXPECT_EQ(got->Params.RobustId, c.want.robustId);
    EXPECT_EQ(got->Params.RobustOpened, c.want.robustOpened);
    EXPECT_EQ(got->Params.SessionId, c.want.session);
  }
}

TEST(ExtractorTest, RefusesMalformedParameterSetsWithTheirTexts) {
  struct Case {
    bool reconnect;
    std::string path;
    std::string want;
  };
  // The missing letters appear in alphabetical order, whatever the path's order. A foreign segment
  // at the front hides all that follow: with /T=abc first, w and s are never read, so all three
  // are reported missing.
  const std::vector<Case> cases = {
      {false, "/content/42/sockjs/t=abc", "URL /content/42/sockjs/t=abc does not have marker /__sockjs__"},
      {false, "/c/__sockjs__/t=a/w=b/t=c/s=0/1/2", "URL /c/__sockjs__/t=a/w=b/t=c/s=0/1/2 contains repeated path parameter 't'"},
      {false, "/c/__sockjs__/t=a/s=0/1/2", "URL /c/__sockjs__/t=a/s=0/1/2 is missing required parameters [w]"},
      {false, "/c/__sockjs__/s=0/1/2", "URL /c/__sockjs__/s=0/1/2 is missing required parameters [t w]"},
      {false, "/c/__sockjs__/T=abc/w=b/s=0/1/2", "URL /c/__sockjs__/T=abc/w=b/s=0/1/2 is missing required parameters [s t w]"},
      {false, "/c/__sockjs__/t=a/w=b/s=yes/1/2", "URL /c/__sockjs__/t=a/w=b/s=yes/1/2 contained a non-Boolean sub-app path segment 'yes'"},
      {true, "/c/__sockjs__/t=a/w=b/s=0/n=r/o=r/1/2", "URL /c/__sockjs__/t=a/w=b/s=0/n=r/o=r/1/2 contains multiple 'n'/'o' values"},
      {true, "/c/__sockjs__/t=a/w=b/s=0/1/2", "URL /c/__sockjs__/t=a/w=b/s=0/1/2 does not contain an 'n'/'o' value"},
      // An empty value is no parameter segment at all.
      {false, "/c/__sockjs__/t=/w=b/s=0/1/2", "URL /c/__sockjs__/t=/w=b/s=0/1/2 is missing required parameters [s t w]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = NewExtractor(c.reconnect)->Extract(c.path);
    ASSERT_FALSE(got.has_value());
    // The whole text is compared, so rewording an error in the extractor means changing it here
    // too.
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ExtractorTest, APIAndSubappExtractorsReadOnlyTheirLetter) {
  // The marker opens this path, so the part before it is empty. A lone /info after the token is
  // one segment, too few for a session.
  auto api = NewAPIExtractor()->Extract("/__sockjs__/t=abc/info");
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->Prefix, "");
  EXPECT_EQ(api->Matched, "/__sockjs__/t=abc");
  EXPECT_EQ(api->Params.Token, "abc");
  EXPECT_EQ(api->Params.SessionId, "");

  // Nothing is required here, so a path with no parameters succeeds and Matched is just the
  // marker.
  auto bare = NewAPIExtractor()->Extract("/__sockjs__/123/sess/websocket");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Matched, "/__sockjs__");
  EXPECT_EQ(bare->Params.SessionId, "sess");

  // The API extractor does not read s, nor the subapp one t.
  auto apiS = NewAPIExtractor()->Extract("/__sockjs__/s=1/t=abc/1/2");
  ASSERT_TRUE(apiS.has_value());
  // s is not allowed for this extractor, so reading ends at the marker and the t behind it is not
  // reached.
  EXPECT_EQ(apiS->Matched, "/__sockjs__");
  EXPECT_EQ(apiS->Params.Token, "");
  EXPECT_FALSE(apiS->Params.Subapp);
  // With nothing read, s=1 counts as the server segment and t=abc as the session.
  EXPECT_EQ(apiS->Params.SessionId, "t=abc");

  auto sub = NewSubappExtractor()->Extract("/app/__sockjs__/s=true/t=abc");
  ASSERT_TRUE(sub.has_value());
  // Reading ends before /t=abc, so the token stays out of both Matched and Params.
  EXPECT_EQ(sub->Matched, "/app/__sockjs__/s=true");
  EXPECT_TRUE(sub->Params.Subapp);
  EXPECT_EQ(sub->Params.Token, "");
}

}  // namespace
}  // namespace halyard::proxy::extractor
