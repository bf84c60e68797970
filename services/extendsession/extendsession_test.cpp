/*
 * Checks path matching and the answer of the extend-session service, calling it directly with no
 * filter chain or server around it.
 */
#include "services/extendsession/extendsession.h"

#include <gtest/gtest.h>

#include "services/testing/response_recorder.h"

namespace halyard::services::extendsession {
namespace {

TEST(ExtendSession, AnyPathHoldingItsNameGetsAnEmptyAnswerWithTheContentFrameOptions) {
  auto svc = NewServiceFactory("SAMEORIGIN")();
  // The two refused paths each lack the underscores at one end, so a looser match on the bare word
  // would fail here.
  struct {
    std::string path;
    bool handled;
  } cases[] = {
      {"/__extendsession__", true},
      {"/content/abc/__extendsession__/more", true},
      {"/__extendsession", false},
      {"/extendsession__", false},
  };
  RequestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request r;
    // Dereferenced unchecked, so a path added to the table must parse as a request URI.
    r.URL = *util::ParseRequestURI(c.path);
    EXPECT_EQ(svc->CanHandle(r, env), c.handled);
  }
  http::Request r;
  r.URL = *util::ParseRequestURI("/__extendsession__");
  testing::ResponseRecorder w;
  ASSERT_TRUE(svc->HandleRequest(w, r, env));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_TRUE(w.Wrote());
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.Sent().Get("X-Frame-Options"), "SAMEORIGIN");
}

}  // namespace
}  // namespace halyard::services::extendsession
