#include "api/variants/variants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/variants/testing/variants_fixture.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::api::variants {
namespace {

using nlohmann::json;
using router::testing::Reply;
using testing::VariantRecordTest;

TEST_P(VariantRecordTest, PathNamesAVariantByIdOrKeyAsTheSettingAdmits) {
  const std::string id = std::to_string(public_.Id.Int64());
  const std::string key = public_.Key.String();
  // Eight digits are a number, never a key.
  const std::string eightDigits = Sprintf("%08d", public_.Id.Int64());
  struct Case {
    std::string type, path;
    int status, code;
  } cases[] = {
      {"ID_AND_KEY", id, 200, 0},         {"ID_AND_KEY", key, 200, 0},
      {"ID_AND_KEY", eightDigits, 200, 0}, {"ID_AND_KEY", key.substr(0, 7), 400, 25},
      {"ID_AND_KEY", key + "x", 400, 25}, {"ID_AND_KEY", "zzzzzzzz", 404, 4},
      {"ID_AND_KEY", "999999", 404, 4},   {"ID_ONLY", id, 200, 0},
      {"ID_ONLY", key, 400, 25},          {"KEY_ONLY", key, 200, 0},
      {"KEY_ONLY", id, 400, 25},          {"KEY_ONLY", eightDigits, 400, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.path);
    cfg_->Server.VariantURIType = config::VariantURIIdType(c.type);
    Serve();
    Reply r = call(viewer_, "GET", "/" + c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(router::testing::APICodeOf(r), c.code);
    if (c.status != 200) continue;
    // The record's keys in order, the visibility by name.
    EXPECT_EQ(r.body, Sprintf(R"({"id":%d,"app_id":%d,"key":"%s","bundle_id":null,"is_default":false,"name":"Q4",)"
                              R"("email_collaborators":false,"email_viewers":false,"email_all":false,)"
                              R"("created_time":%s,"rendering_id":null,"render_time":null,)"
                              R"("render_duration":null,"visibility":"public","owner_id":%d})",
                              public_.Id.Int64(), app_.Id, key, bodyOf(r)["created_time"].dump(), owner_.Id));
  }
}

TEST_P(VariantRecordTest, RightsFollowTheContentRoleAndHidePrivateVariants) {
  Serve();
  const store::Variant other = stored(app_.Id, "theirs", false, store::VisibilityPrivate, editor_.Id);
  struct Case {
    const store::UserRecord* who;
    const store::Variant* variant;
    int get, update, remove;  // status, then API code below
    int updateCode, removeCode;
  } cases[] = {
      {&viewer_, &public_, 200, 403, 403, 21, 20},  {&stranger_, &public_, 404, 403, 403, 21, 20},
      {&viewer_, &private_, 404, 404, 404, 4, 4},   {&editor_, &private_, 404, 404, 404, 4, 4},
      {&editor_, &public_, 200, 200, 0, 0, 0},      {&owner_, &other, 404, 404, 404, 4, 4},
      {&admin_, &other, 200, 200, 0, 0, 0},         {&editor_, &other, 200, 200, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who->Username + " on " + c.variant->Name);
    EXPECT_EQ(call(*c.who, "GET", at(*c.variant)).status, c.get);
    Reply update = call(*c.who, "POST", at(*c.variant), R"({"email_all":true})");
    EXPECT_EQ(update.status, c.update) << update.body;
    if (c.update != 200) {
      EXPECT_EQ(router::testing::APICodeOf(update), c.updateCode);
    }
    if (c.remove == 0) continue;
    Reply remove = call(*c.who, "DELETE", at(*c.variant));
    EXPECT_EQ(remove.status, c.remove);
    EXPECT_EQ(router::testing::APICodeOf(remove), c.removeCode);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM variants"), 4);
}

TEST_P(VariantRecordTest, CreateJudgesOwnerThenDefaultThenNameThenMailThenItem) {
  Serve();
  const std::string app = std::to_string(app_.Id);
  const std::string fifty(50, 'n');
  struct Case {
    std::string body;
    int status, code;
  } cases[] = {
      // The owner is judged right after the rights, before any other field.
      {R"({"app_id":)" + app + R"(,"owner_id":)" + std::to_string(owner_.Id) + R"(,"name":"Default"})", 400, 66},
      {R"({"app_id":)" + app + R"(,"is_default":true,"name":" x"})", 500, 0},
      {R"({"app_id":)" + app + R"(,"name":"Default"})", 400, 74},
      {R"({"app_id":)" + app + R"(,"name":" report"})", 400, 74},
      {R"({"app_id":)" + app + R"(,"name":")" + fifty + R"(x"})", 400, 74},
      {R"({"app_id":)" + app + R"(,"name":"Q1","email_viewers":true})", 403, 93},
      {R"({"app_id":)" + app + R"(,"name":"Q1","visibility":"hidden"})", 400, 121},
      {R"({"app_id":)" + std::to_string(plain_.Id) + R"(,"name":"Q1"})", 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = call(editor_, "POST", "", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(router::testing::APICodeOf(r), c.code);
  }
  EXPECT_EQ(router::testing::APICodeOf(call(viewer_, "POST", "", R"({"app_id":)" + app + R"(,"name":"Q1"})")), 21);
  EXPECT_EQ(count("SELECT COUNT(*) FROM variants"), 3);

  Reply pub = call(editor_, "POST", "", R"({"app_id":)" + app + R"(,"name":")" + fifty +
                                            R"(","visibility":"PUBLIC","email_viewers":true})");
  ASSERT_EQ(pub.status, 200) << pub.body;
  EXPECT_EQ(bodyOf(pub)["visibility"], "public");
}

TEST_P(VariantRecordTest, CreateMakesAPrivateVariantOfTheCallerWithNoRendering) {
  Serve();
  // Another item's rendering, which a body must not be able to claim.
  Reply r = call(editor_, "POST", "",
                 Sprintf(R"({"app_id":%d,"name":"Q1 2025","key":"mykey123","id":77,"rendering_id":5,)"
                         R"("bundle_id":9,"render_time":"2020-01-01T00:00:00Z","render_duration":5,)"
                         R"("created_time":"2001-01-01T00:00:00Z"})",
                         app_.Id));
  ASSERT_EQ(r.status, 200) << r.body;
  json v = bodyOf(r);
  EXPECT_EQ(v["owner_id"], editor_.Id);
  EXPECT_EQ(v["visibility"], "private");
  EXPECT_NE(v["key"], "mykey123");
  EXPECT_EQ(v["key"].get<std::string>().size(), 8u);
  EXPECT_NE(v["id"], 77);
  for (const char* k : {"rendering_id", "bundle_id", "render_time", "render_duration"}) {
    EXPECT_TRUE(v[k].is_null()) << k;
  }
  EXPECT_FALSE(v["created_time"].get<std::string>().starts_with("2001"));
  Reply byKey = call(editor_, "GET", "/" + v["key"].get<std::string>());
  EXPECT_EQ(byKey.body, call(editor_, "GET", "/" + v["id"].dump()).body);
  EXPECT_EQ(byKey.body, r.body);
  EXPECT_EQ(count(Sprintf("SELECT COUNT(*) FROM audit_logs WHERE action = 'create_variant' AND event_desc = "
                          "'Created variant %d (Q1 2025) for app %d'",
                          v["id"].get<int64_t>(), app_.Id)),
            1);
}

TEST_P(VariantRecordTest, UpdateChangesOnlyTheNameAndTheMailFlags) {
  Serve();
  Reply renamed = call(editor_, "POST", at(public_), R"({"name":"Q1 2025","rendering_id":42,"render_time":null})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  json v = bodyOf(renamed);
  EXPECT_EQ(v["name"], "Q1 2025");
  EXPECT_TRUE(v["rendering_id"].is_null());
  EXPECT_EQ(v["key"], public_.Key.String());
  EXPECT_EQ(store::GetVariant(*store_, public_.Id)->Name, "Q1 2025");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_variant'"), 1);

  struct Case {
    const store::Variant* variant;
    std::string body;
    int status, code;
  } cases[] = {
      {&public_, R"({"visibility":"private"})", 400, 53},
      {&public_, R"({"visibility":"private","email_viewers":true})", 403, 93},
      {&public_, R"({"is_default":true})", 400, 53},
      {&public_, R"({"created_time":"2001-01-01T00:00:00Z"})", 400, 53},
      {&public_, R"({"owner_id":)" + std::to_string(editor_.Id) + "}", 500, 0},
      {&public_, R"({"id":)" + std::to_string(private_.Id.Int64()) + "}", 500, 0},
      {&public_, R"({"name":"default"})", 400, 74},
      {&public_, R"({"name":"x","visibility":"hidden"})", 400, 121},
      {&default_, R"({"name":"Default"})", 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = call(editor_, "POST", at(*c.variant), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(router::testing::APICodeOf(r), c.code);
  }
  EXPECT_EQ(store::GetVariant(*store_, public_.Id)->Name, "Q1 2025");
}

TEST_P(VariantRecordTest, RemoveTakesAnyVariantButTheDefault) {
  Serve();
  Reply refused = call(editor_, "DELETE", at(default_));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "");
  Reply removed = call(editor_, "DELETE", "/" + public_.Key.String());
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(removed.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(router::testing::APICodeOf(call(editor_, "DELETE", at(public_))), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM variants"), 2);
  EXPECT_EQ(count(Sprintf("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_variant' AND event_desc = "
                          "'Removed variant %d (Q4) from app %d'",
                          public_.Id.Int64(), app_.Id)),
            1);
}

HALYARD_INSTANTIATE_BACKENDS(VariantRecordTest);

}  // namespace
}  // namespace halyard::api::variants
