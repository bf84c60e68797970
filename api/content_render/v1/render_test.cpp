/*
 * Drives the render route over HTTP and checks both the reply and the audit log, since a render
 * that starts leaves a variant_render entry and a refused one must leave none. The cases cover
 * rights by role, the choice of variant, the order of refusals and a render that fails after its
 * task was accepted. Items, users and variants come from the shared fixture; a test that adds or
 * changes rows does so through the store while the requests go to the server.
 */
#include "api/content_render/v1/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/variants/testing/variants_fixture.h"
#include "util/fmt.h"

namespace halyard::api::content_render::v1 {
namespace {

using router::testing::APICodeOf;
using router::testing::Reply;

class ContentRenderTest : public variants::testing::RenderRouteTest {
 protected:

  // Renders the fixture's main item; renderGuid takes the GUID as text so that malformed and
  // unknown ones can be sent too.
  Reply render(const store::UserRecord& as, const std::string& body, std::vector<std::string> headers = {}) {
    return renderGuid(as, app_.Guid.String(), body, std::move(headers));
  }
  Reply renderGuid(const store::UserRecord& as, const std::string& guid, const std::string& body,
                   std::vector<std::string> headers = {}) {
    // The caller is named by a test header, added after the case's own headers.
    headers.push_back("X-Test-Key-User: " + std::to_string(as.Id));
    headers.push_back("Content-Type: application/json");
    return server_->Do("POST", "/__api__/v1/content/" + guid + "/render", body, headers);
  }
  // The render audits name the variant rendered.
  int64_t rendersOf(const store::Variant& v) {
    // Sprintf turns each %% into a single % for LIKE. The space and bracket after the number end
    // the match there, so variant 1 does not also count the entries of variant 12.
    return count(Sprintf("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_render' AND event_desc LIKE "
                         "'%%render variant %d (%%'",
                         v.Id.Int64()));
  }
  std::string keyBody(const store::Variant& v) { return "{\"variant_key\":\"" + v.Key.String() + "\"}"; }
};

TEST_P(ContentRenderTest, RightsFollowTheRoleAndAnotherOwnersVariantIsForbiddenHere) {
  // The unversioned variant route hides another's private variant as 4.
  expectRenderRights(202, {403, 19}, [&](const store::UserRecord& who, const store::Variant& v) {
    // The variant is always named by key, so the rights are tested on exactly the variant the
    // helper passes in.
    return render(who, keyBody(v));
  });
}

TEST_P(ContentRenderTest, RendersTheDefaultVariantUnlessTheBodyNamesOneOfThisItem) {
  // This variant is public, so its refusal below comes from belonging to another item and not from
  // its visibility.
  store::Variant elsewhere = stored(plain_.Id, "other", false, store::VisibilityPublic, owner_.Id);
  Serve();
  struct Case {
    std::string name, body;
    std::vector<std::string> headers;
    int status, code;
    const store::Variant* rendered;
  } cases[] = {
      {"no body", "", {}, 202, 0, &default_},
      {"null key", R"({"variant_key":null})", {}, 202, 0, &default_},
      {"empty key", R"({"variant_key":""})", {}, 202, 0, &default_},
      {"named key", keyBody(public_), {}, 202, 0, &public_},
      {"another item's key", keyBody(elsewhere), {}, 404, 4, nullptr},
      {"unknown key", R"({"variant_key":"zzzzzzzz"})", {}, 404, 4, nullptr},
      {"another member", R"({"variant_id":1})", {}, 400, 121, nullptr},
      {"not JSON", "{variant", {}, 400, 121, nullptr},
      {"key not a text", R"({"variant_key":5})", {}, 400, 121, nullptr},
      {"wrong checksum", R"({"variant_key":null})", {"X-Content-Checksum: AAAAAAAAAAAAAAAAAAAAAA=="}, 400, 104, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries pile up over the cases, so each case compares against counts taken just before its
    // request. An accepted one must add exactly one entry for the expected variant; a refused one
    // must leave the total as it was.
    int64_t before = c.rendered ? rendersOf(*c.rendered) : 0;
    int64_t all = count("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_render'");
    Reply r = render(editor_, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(APICodeOf(r), c.code);
    if (c.rendered) {
      EXPECT_EQ(rendersOf(*c.rendered), before + 1);
      auto body = bodyOf(r);
      ASSERT_TRUE(body.is_object());
      // The reply holds task_id and nothing else.
      EXPECT_EQ(body.size(), 1u) << r.body;
      EXPECT_TRUE(body["task_id"].is_string());
    } else {
      EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_render'"), all);
    }
  }
}

TEST_P(ContentRenderTest, RefusesInOrderCallerPathLockModeAndBundle) {
  Serve();
  // The cases build on each other's rows. The first sets all three faults and gets 223; the second
  // lifts only the lock, so 39 comes up although the bundle is still missing; the third sets a
  // document mode and leaves 28.
  struct Case {
    std::string name, set;
    int status, code;
  } cases[] = {
      {"locked, no document, no bundle", "locked = TRUE, app_mode = 1, bundle_id = NULL", 403, 223},
      {"not a document", "locked = FALSE, app_mode = 1", 400, 39},
      {"no active bundle", "app_mode = 7, bundle_id = NULL", 404, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setApp(app_, c.set);
    Reply r = render(editor_, "");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(APICodeOf(r), c.code);
  }
  Reply unknown = renderGuid(editor_, "0b6d1f5e-2c4a-4d3b-9e8f-112233445566", "");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(APICodeOf(unknown), 4);
  Reply notGuid = renderGuid(editor_, "not-a-guid", "");
  EXPECT_EQ(notGuid.status, 400);
  EXPECT_EQ(APICodeOf(notGuid), 3);
  const std::string path = "/__api__/v1/content/" + app_.Guid.String() + "/render";
  // The item still has no bundle from the last case, so 24 instead of 28 shows that the caller is
  // checked before the path.
  Reply anonymous = server_->Do("POST", path, "", {});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(APICodeOf(anonymous), 24);
  Reply token = server_->Do("POST", path, "", {"X-Test-Service-Token-Scopes: content:read"});
  EXPECT_EQ(token.status, 401);
  EXPECT_EQ(APICodeOf(token), 24);
  // No refusal in this test, from the first case to the token, may have started a render.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'variant_render'"), 0);
}

TEST_P(ContentRenderTest, TheTaskShowsTheRendersFailure) {
  Serve();
  Reply r = render(editor_, "");
  // The request is still answered with 202; the failure is looked for on the task, under the id
  // from the reply.
  ASSERT_EQ(r.status, 202) << r.body;
  expectFailedRender(editor_, bodyOf(r)["task_id"].get<std::string>());
}

HALYARD_INSTANTIATE_BACKENDS(ContentRenderTest);

}  // namespace
}  // namespace halyard::api::content_render::v1
