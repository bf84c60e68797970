/*
 * Checks who may render a variant, in which order unfit content is refused, and what a started
 * render answers. The rights and the outcome of the task are checked by helpers of the shared
 * fixture, so this code mainly supplies the route and the expected codes.
 */
#include "api/variants/render.h"

#include <gtest/gtest.h>

#include <string>

#include "api/variants/testing/variants_fixture.h"
#include "util/fmt.h"

namespace halyard::api::variants {
namespace {

using router::testing::APICodeOf;
using router::testing::Reply;

using VariantRenderTest = testing::RenderRouteTest;

TEST_P(VariantRenderTest, RightsFollowTheRoleAndAdHocVariantsUnderTheSetting) {
  // Another's private variant stays hidden on this route.
  expectRenderRights(200, {404, 4}, [&](const store::UserRecord& who, const store::Variant& v) {
    return call(who, "POST", at(v) + "/render");
  });
}

TEST_P(VariantRenderTest, RefusesInOrderLockedThenNotADocumentThenNoBundle) {
  Serve();
  // set is a list of SQL assignments, and the cases build on each other: the third does not name
  // locked because the second has cleared it. The first breaks two rules at once to show which is
  // tested first.
  struct Case {
    std::string name, set;
    int status, code;
  } cases[] = {
      {"locked and not a document", "locked = TRUE, app_mode = 1", 403, 223},
      {"not a document", "locked = FALSE, app_mode = 1", 400, 39},
      {"no active bundle", "app_mode = 3, bundle_id = NULL", 404, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setApp(app_, c.set);
    Reply r = call(editor_, "POST", at(public_) + "/render");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(APICodeOf(r), c.code);
  }
  Reply missing = call(editor_, "POST", "/999999/render");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(APICodeOf(missing), 4);
  // Sent through the server directly, because there is no user to call as.
  Reply anonymous = server_->Do("POST", "/__api__/variants" + at(public_) + "/render", "", {});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(APICodeOf(anonymous), 24);
  // None of the refused requests above may leave an audit row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_render'"), 0);
}

TEST_P(VariantRenderTest, AnswersTheTaskThatFollowsTheRender) {
  Serve();
  Reply r = call(editor_, "POST", at(public_) + "/render");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = bodyOf(r);
  // Only the presence of the keys is checked here, since a background task's status can change at
  // any time.
  for (const char* k : {"id", "user_id", "status", "result", "finished", "code", "error", "last_status"}) {
    EXPECT_TRUE(body.contains(k)) << k;
  }
  EXPECT_EQ(body["user_id"], editor_.Id);
  // The row is there once the answer is back, before the task is followed to its end.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_render'"), 1);

  // The render itself is expected to fail in this fixture, so the 200 above stands only for a
  // started task.
  expectFailedRender(editor_, body["id"].get<std::string>());
}

HALYARD_INSTANTIATE_BACKENDS(VariantRenderTest);

}  // namespace
}  // namespace halyard::api::variants
