#include "api/variants/render.h"

#include <gtest/gtest.h>

#include <string>

#include "api/variants/testing/variants_fixture.h"
#include "util/fmt.h"

namespace halyard::api::variants {
namespace {

using router::testing::APICodeOf;
using router::testing::Reply;

class VariantRenderTest : public testing::VariantRecordTest {
 protected:
  void SetUp() override {
    VariantRecordTest::SetUp();
    app_ = withBundle(app_, 7);  // jupyter-static
    adhoc_ = stored(app_.Id, "mine now", false, store::VisibilityAdhoc, viewer_.Id);
  }

  store::Variant adhoc_;
};

TEST_P(VariantRenderTest, RightsFollowTheRoleAndAdHocVariantsUnderTheSetting) {
  for (bool onDemand : {false, true}) {
    cfg_->Applications.ViewerOnDemandReports = onDemand;
    Serve();
    struct Case {
      const store::UserRecord* who;
      const store::Variant* variant;
      int status, code;
    } cases[] = {
        {&owner_, &default_, 200, 0},
        {&editor_, &public_, 200, 0},
        {&viewer_, &public_, 403, 22},
        {&stranger_, &public_, 403, 22},
        {&editor_, &private_, 404, 4},  // another's private variant stays hidden
        {&viewer_, &adhoc_, onDemand ? 200 : 403, onDemand ? 0 : 22},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(Sprintf("%v %s %s", onDemand, c.who->Username, c.variant->Name));
      Reply r = call(*c.who, "POST", at(*c.variant) + "/render");
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(APICodeOf(r), c.code);
    }
  }
}

TEST_P(VariantRenderTest, RefusesInOrderLockedThenNotADocumentThenNoBundle) {
  Serve();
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
  Reply anonymous = server_->Do("POST", "/__api__/variants" + at(public_) + "/render", "", {});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(APICodeOf(anonymous), 24);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_render'"), 0);
}

TEST_P(VariantRenderTest, AnswersTheTaskThatFollowsTheRender) {
  Serve();
  Reply r = call(editor_, "POST", at(public_) + "/render");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = bodyOf(r);
  for (const char* k : {"id", "user_id", "status", "result", "finished", "code", "error", "last_status"}) {
    EXPECT_TRUE(body.contains(k)) << k;
  }
  EXPECT_EQ(body["user_id"], editor_.Id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_render'"), 1);

  expectFailedRender(editor_, body["id"].get<std::string>());
}

HALYARD_INSTANTIATE_BACKENDS(VariantRenderTest);

}  // namespace
}  // namespace halyard::api::variants
