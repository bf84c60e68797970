/*
 * Runs the duplicate and promote routes against each store backend and checks the answers, the
 * audit rows, the overrides and the output files. Renderings are made with a real directory on
 * disk, so a copy is proven by reading the page back through the ids in the answer. Each test
 * stores its data, calls Serve and then sends requests, mostly as different users to tell refusals
 * apart.
 */
#include "api/variants/copies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/variants/testing/variants_fixture.h"
#include "reports/output.h"
#include "store/renderings.h"
#include "util/fmt.h"

namespace halyard::api::variants {
namespace {

using nlohmann::json;
using router::testing::APICodeOf;
using router::testing::Reply;

// Adds helpers that write and read back what a copy has to carry: the rendering row, its directory
// and the overrides.
class VariantCopyTest : public testing::VariantRecordTest {
 protected:
  // A rendering of v made at t, with an output directory, made active.
  store::Rendering rendered(store::Variant& v, std::chrono::sys_seconds t, int64_t bundle = 0) {
    store::Rendering r;
    r.AppId = v.AppId;
    r.VariantId = v.Id;
    // With bundle 0 the rendering keeps an invalid bundle id, which promote does not compare.
    if (bundle) r.BundleId = {bundle, true};
    r.RenderTime = t;
    r.RenderDuration = 1500;
    EXPECT_TRUE(store::CreateRendering(*store_, r));
    // The path contains the rendering's id, so it can be built only after CreateRendering has set
    // it.
    const std::string dir = reports::GetRenderingDir(v.AppId, v.Id.Int64(), r.Id.Int64());
    std::filesystem::create_directories(dir);
    // The page holds the variant's name, so a copied page still tells which variant it came from.
    std::ofstream(dir + "/index.html") << "<p>" << v.Name << "</p>";
    std::ofstream(dir + "/.index") << "index.html";
    EXPECT_TRUE(store::ActivateRendering(*store_, r));
    // Activation changes the stored row, so v is read again to give the caller the active
    // rendering.
    v = store::GetVariant(*store_, v.Id).value();
    return r;
  }
  // Returns void because the ASSERT macros need that; a failed one ends this helper but not the
  // test that called it.
  void overrides(const store::Variant& v, const std::string& params) {
    const reports::OverridesManager m = reports::VariantOverridesManager();
    auto made = m.Create(std::to_string(v.Id.Int64()));
    ASSERT_TRUE(made) << made.error().Message();
    made->ParamsJSON = params;
    ASSERT_TRUE(m.Set(*made));
  }
  std::string paramsOf(int64_t id) {
    // Missing overrides read as "", so a comparison with the expected text fails instead of
    // crashing.
    auto got = reports::VariantOverridesManager().Get(std::to_string(id));
    return got ? got->first.ParamsJSON : "";
  }
  std::string outputOf(const json& v) {
    // The path comes from the ids in the answer, so this also checks that the answer matches the
    // disk. A missing file reads as an empty string.
    std::ifstream in(reports::GetRenderingDir(v["app_id"], v["id"], v["rendering_id"]) + "/index.html");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Midnight UTC. Sources a day earlier or later are built from it.
  static constexpr std::chrono::sys_seconds kMonday{std::chrono::sys_days{std::chrono::year{2025} / 3 / 3}};
};

TEST_P(VariantCopyTest, DuplicateCopiesOverridesAndRenderingIntoANewVariantOfTheCaller) {
  // Both flags are on in the source, so the answer can show that one is inherited and the other is
  // not.
  public_.EmailViewers = true;
  public_.EmailAll = true;
  ASSERT_TRUE(store::UpdateVariant(*store_, public_));
  const store::Rendering source = rendered(public_, kMonday, 3);
  overrides(public_, R"({"year":2025})");
  Serve();

  Reply r = call(editor_, "POST", at(public_) + "/duplicate");
  ASSERT_EQ(r.status, 200) << r.body;
  json v = bodyOf(r);
  // No "variant_name" was sent, so this is the random name of ten characters.
  EXPECT_EQ(v["name"].get<std::string>().size(), 10u);
  EXPECT_EQ(v["visibility"], "public");
  EXPECT_EQ(v["owner_id"], editor_.Id);
  EXPECT_EQ(v["email_viewers"], true);
  EXPECT_EQ(v["email_all"], false);
  // The rendering is a new row with its own id, while bundle, duration and time stay those of the
  // source.
  EXPECT_NE(v["rendering_id"], source.Id.Int64());
  EXPECT_EQ(v["bundle_id"], 3);
  EXPECT_EQ(v["render_duration"], 1500);
  EXPECT_EQ(v["render_time"], "2025-03-03T00:00:00Z");
  EXPECT_EQ(outputOf(v), "<p>Q4</p>");
  EXPECT_EQ(paramsOf(v["id"]), R"({"year":2025})");
  // The text is built from the answer's id and name, so the one row found has to describe this
  // very copy.
  EXPECT_EQ(count(Sprintf("SELECT COUNT(*) FROM audit_logs WHERE action = 'duplicate_variant' AND event_desc = "
                          "'Created variant %d (%s) for app %d as a duplicate of variant %d (Q4)'",
                          v["id"].get<int64_t>(), v["name"].get<std::string>(), app_.Id, public_.Id.Int64())),
            1);

  // A private copy mails nobody else; one without a rendering has none.
  Reply mine = call(editor_, "POST", at(public_) + "/duplicate?visibility=PRIVATE&variant_name=Mine");
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(bodyOf(mine)["name"], "Mine");
  // The source still mails its viewers, so false comes from the private visibility. The query also
  // shows that "PRIVATE" is accepted in capitals.
  EXPECT_EQ(bodyOf(mine)["email_viewers"], false);
  Reply bare = call(editor_, "POST", at(default_) + "/duplicate");
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_TRUE(bodyOf(bare)["rendering_id"].is_null());
}

TEST_P(VariantCopyTest, DuplicateRefusesBadNamesVisibilitiesAndViewersUnlessAdHocIsAllowed) {
  for (bool onDemand : {false, true}) {
    // The endpoint gets the setting by value from its factory, so Serve runs again in each round
    // to pick up the change.
    cfg_->Applications.ViewerOnDemandReports = onDemand;
    Serve();
    // Code 0 means no API error in the answer: either a 200 or the plain 500 for a visibility that
    // cannot be read.
    struct Case {
      const store::UserRecord* who;
      std::string query;
      int status, code;
    } cases[] = {
        {&editor_, "?variant_name=DEFAULT", 400, 74},
        {&editor_, "?visibility=hidden", 500, 0},
        {&viewer_, "?visibility=public", 403, 21},
        {&viewer_, "?visibility=private", 403, 21},
        {&viewer_, "?visibility=ad-hoc", onDemand ? 200 : 403, onDemand ? 0 : 21},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(Sprintf("%v %s %s", onDemand, c.who->Username, c.query));
      Reply r = call(*c.who, "POST", at(public_) + "/duplicate" + c.query);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(APICodeOf(r), c.code);
    }
  }
  // Of the ten calls only the viewer's ad-hoc one in the second round succeeds. One row therefore
  // also shows that the same call, refused in the first round, stored nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM variants WHERE visibility = 2"), 1);
}

TEST_P(VariantCopyTest, PromoteChecksSourceInOrderBeforeRights) {
  const store::AppRecord other = MakeApp(owner_.PrincipalId, "other");
  store::Variant foreign = stored(other.Id, "elsewhere", false, store::VisibilityPublic, owner_.Id);
  rendered(foreign, kMonday);
  // Has a row but no rendering, so its render time is not valid and error 68 is due.
  store::Variant never = stored(app_.Id, "never", false, store::VisibilityPublic, owner_.Id);
  store::Variant older = stored(app_.Id, "older", false, store::VisibilityPublic, owner_.Id);
  // Differs from the target in bundle, 4 against 3, and is a day older too. The bundle check comes
  // first, so the answer is 69 and not 70.
  rendered(older, kMonday - std::chrono::days(1), 4);
  store::Variant newer = stored(app_.Id, "newer", false, store::VisibilityPublic, owner_.Id);
  // Same bundle as the target and a day later, so it passes every source check and the viewer is
  // stopped by the rights alone.
  rendered(newer, kMonday + std::chrono::days(1), 3);
  Serve();
  struct Case {
    const store::UserRecord* who;
    std::string query;
    int status, code;
  } cases[] = {
      // The viewer gets the source's faults before being refused.
      {&viewer_, "", 400, 12},
      {&viewer_, "?source_key=zzzzzzzz", 400, 67},
      {&viewer_, "?source_key=" + foreign.Key.String(), 400, 133},
      {&viewer_, "?source_key=" + never.Key.String(), 400, 68},
      {&viewer_, "?source_key=" + older.Key.String(), 400, 69},
      {&viewer_, "?source_key=" + newer.Key.String(), 403, 21},
  };
  store::Variant target = stored(app_.Id, "target", false, store::VisibilityPublic, owner_.Id);
  rendered(target, kMonday, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = call(*c.who, "POST", at(target) + "/promote" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(APICodeOf(r), c.code);
  }
  // The target rendered after the source.
  EXPECT_EQ(APICodeOf(call(editor_, "POST", at(newer) + "/promote?source_key=" + target.Key.String())), 70);
}

TEST_P(VariantCopyTest, PromoteCarriesTheSourcesRenderingAndOverridesIntoTheTarget) {
  // Made without a bundle, and default_ has no rendering yet, so neither the bundle check nor the
  // time check applies.
  const store::Rendering source = rendered(public_, kMonday);
  overrides(public_, R"({"region":"north"})");
  // The target has overrides of its own, so the check below proves that they are replaced.
  overrides(default_, R"({"region":"south"})");
  Serve();
  Reply r = call(editor_, "POST", at(default_) + "/promote?source_key=" + public_.Key.String());
  ASSERT_EQ(r.status, 200) << r.body;
  json v = bodyOf(r);
  EXPECT_EQ(v["id"], default_.Id.Int64());
  // The target keeps its own id and its default flag; only the overrides and the rendering are
  // carried over.
  EXPECT_EQ(v["is_default"], true);
  EXPECT_NE(v["rendering_id"], source.Id.Int64());
  EXPECT_EQ(outputOf(v), "<p>Q4</p>");
  EXPECT_EQ(paramsOf(default_.Id.Int64()), R"({"region":"north"})");
  // Reads the store as well, so the new rendering is known to be active there and not just named
  // in the answer.
  EXPECT_EQ(store::GetVariant(*store_, default_.Id)->ActiveRenderingId.Int64, v["rendering_id"].get<int64_t>());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_logs WHERE action = 'promote_variant'"), 1);

  // Into itself: the times are equal, so a fresh copy becomes its rendering.
  Reply self = call(editor_, "POST", at(public_) + "/promote?source_key=" + public_.Key.String());
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_NE(bodyOf(self)["rendering_id"], source.Id.Int64());

  // Cleared last, because the promotions above need it. After them both variants have the same
  // render time, so Setup passes and the refusal comes from Handle.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET has_parameters = ? WHERE id = ?"), false, app_.Id));
  EXPECT_EQ(APICodeOf(call(editor_, "POST", at(default_) + "/promote?source_key=" + public_.Key.String())), 71);
}

// gtest has no parameters to run the TEST_P cases with until the suite is instantiated.
HALYARD_INSTANTIATE_BACKENDS(VariantCopyTest);

}  // namespace
}  // namespace halyard::api::variants
