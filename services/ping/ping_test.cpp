/*
 * Runs the ping service through the calls a request makes: CanHandle over a table of paths, then
 * Authorize and HandleRequest with a recorder that captures the response.
 */
#include "services/ping/ping.h"

#include <gtest/gtest.h>

#include "services/testing/response_recorder.h"

namespace halyard::services::ping {
namespace {

TEST(Ping, AnswersOnlyItsOwnPathWithAnUncachedEmptyObject) {
  auto svc = NewServiceFactory()();
  // The refused paths each break an exact match differently: a doubled slash, a prefix, a suffix
  // and a longer name.
  struct {
    std::string path;
    bool handled;
  } cases[] = {
      {"/__ping__", true},     {"/__ping__/", true},     {"/__ping__//", false},
      {"/x/__ping__", false},  {"/__ping__x", false},    {"/__pinged__", false},
  };
  RequestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request r;
    r.URL = *util::ParseRequestURI(c.path);
    EXPECT_EQ(svc->CanHandle(r, env), c.handled);
  }
  http::Request r;
  r.URL = *util::ParseRequestURI("/__ping__");
  // Both the request and env carry no user, so this covers anonymous access.
  ASSERT_TRUE(svc->Authorize(r, env));
  testing::ResponseRecorder w;
  ASSERT_TRUE(svc->HandleRequest(w, r, env));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "{}");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Sent().Get("Cache-Control"), "no-cache, no-store, must-revalidate");
}

}  // namespace
}  // namespace halyard::services::ping
