/*
 * Exercises the request path functions against a real store, then the two pure string parsers
 * without one. The fixture holds a static item with its active bundle and a second item whose
 * bundle serves as the foreign one. Matching is checked first, from path to item and prefix; the
 * prefix then seeds an AppSpec that processSubPaths or processBundlePath narrows to a bundle,
 * variant or rendering. A segment that picks nothing is expected to leave the spec usable and
 * return success, so the cases compare the resulting fields and not just the status.
 */
#include "filters/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "store/apps.h"
#include "store/bundles.h"
#include "store/subscriptions.h"
#include "store/testing/report_test_fixture.h"
#include "store/vanities.h"
#include "util/blocking.h"

namespace halyard::filters {
namespace {

using store::testing::ValueOf;
using worker::apptypes::AppMode;

// app_, owner_, store_ and default_ are inherited. Tests may change app_ but must write it back
// with UpdateAppRecord, since the matcher reads the stored record and not this copy.
class PathsTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    app_.AppMode = AppMode::Static;
    bundle_ = Bundle(app_.Id);
    // The bundle must exist before the item can point to it, hence a second write of app_ after
    // the bundle is created.
    app_.BundleId = store::NullInt64{bundle_.Id.Int64(), true};
    ASSERT_TRUE(store::UpdateAppRecord(*store_, app_));
    other_ = MakeApp(owner_.PrincipalId, "other");
    otherBundle_ = Bundle(other_.Id);
  }
  // Returns the record after the create call, because the callers need the id the store gave it.
  // EXPECT is used since gtest's ASSERT macros cannot return from a function with a result.
  store::BundleRecord Bundle(int64_t appId) {
    store::BundleRecord b;
    b.AppId = appId;
    EXPECT_TRUE(store::CreateBundleRecord(*store_, b));
    return b;
  }
  std::string Id() const { return std::to_string(app_.Id); }
  // Changes the case of GUIDs and share tokens to show that matching ignores it. The unsigned char
  // parameter keeps toupper defined for bytes above 127.
  std::string Upper(std::string s) const {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  }
  // The state in which sub-path processing starts: item, mode, matched prefix and active bundle
  // are set, variant and rendering are not.
  worker::AppSpec Spec(const std::string& prefix) const {
    worker::AppSpec s;
    s.Id = app_.Id;
    s.Mode = app_.AppMode;
    s.Prefix = prefix;
    s.BundleId = bundle_.Id;
    return s;
  }

  store::BundleRecord bundle_;
  store::AppRecord other_;
  // Exists in the store but belongs to other_, so a case using it fails on ownership and not on a
  // missing row.
  store::BundleRecord otherBundle_;
};

TEST_P(PathsTest, ResolvesContentPaths) {
  // An item has one active share at a time: the removed one comes first.
  store::ShareRecord gone;
  gone.ContentGuid = app_.Guid;
  ASSERT_TRUE(store::CreateShare(*store_, gone));
  ASSERT_TRUE(store::RemoveShare(*store_, gone.Token));
  store::ShareRecord share;
  share.ContentGuid = app_.Guid;
  ASSERT_TRUE(store::CreateShare(*store_, share));
  store::VanityRecord vanity;
  vanity.AppId = app_.Id;
  vanity.AppGuid = app_.Guid;
  vanity.PathPrefix = "/sales/";
  ASSERT_TRUE(store::CreateVanityRecord(*store_, vanity));

  const std::string guid = app_.Guid.String();
  struct Case {
    std::string idType;
    bool shareLinks;
    std::string path;
    std::string prefix;  // "" when the match fails
    std::string error;
    bool share = false;
  };
  // The id type and the share switch decide which ways are tried. An id ends at its last digit, so
  // with item 42 "/content/42abc" still gives the prefix "/content/42". A GUID one character
  // short, or with a "g" in it, falls through to the vanity step, whose error is then the one
  // reported. A removed share stops with its own error instead. The prefix keeps the path's
  // spelling for a GUID but takes the stored spelling for a share token. "/sales/" covers "/sales"
  // and "/sales/q1/report" but not "/salesforce/".
  const std::vector<Case> cases = {
      {"ID_AND_GUID", true, "/__", "", "Reserved path"},
      {"ID_AND_GUID", true, "/__configure__/1/x", "", "Reserved path"},
      {"ID_ONLY", false, "/content/" + Id() + "/", "/content/" + Id(), ""},
      {"ID_ONLY", false, "/content/" + Id() + "abc", "/content/" + Id(), ""},
      {"ID_ONLY", false, "/content/abcdefab-0000-4000-8000-000000000000/", "", "Not a vanity URL"},
      {"GUID_ONLY", false, "/content/" + Id() + "/", "", "Not a vanity URL"},
      {"GUID_ONLY", false, "/content/" + guid + "more", "/content/" + guid, ""},
      {"GUID_ONLY", false, "/content/" + guid.substr(0, 35) + "/", "", "Not a vanity URL"},
      {"GUID_ONLY", false, "/content/" + guid.substr(0, 35) + "g/", "", "Not a vanity URL"},
      {"GUID_ONLY", false, "/contents/" + guid + "/", "", "Not a vanity URL"},
      {"ID_AND_GUID", false, "/content/" + Upper(guid) + "/x", "/content/" + Upper(guid), ""},
      {"ID_AND_GUID", false, "/content/999999/", "", "Not a vanity URL"},
      {"ID_AND_GUID", true, "/share/" + Upper(share.Token) + "/page", "/share/" + share.Token, "", true},
      {"ID_AND_GUID", true, "/share/" + gone.Token, "", "Share URL has been removed"},
      {"ID_AND_GUID", false, "/share/" + share.Token, "", "Not a vanity URL"},
      {"ID_AND_GUID", false, "/sales", "/sales", ""},
      {"ID_AND_GUID", false, "/sales/q1/report", "/sales", ""},
      {"ID_AND_GUID", false, "/salesforce/", "", "Not a vanity URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idType + " " + c.path);
    config::Configuration cfg;
    cfg.Server.AppURIType = config::URIIdType(c.idType);
    cfg.EarlyAccess.ShareLink = c.shareLinks;
    auto m = matchPathToApp(c.path, *store_, cfg);
    // An empty prefix marks a case that must fail; the assertion comes first because the error may
    // be read only from a failed result.
    if (c.prefix.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->app->Id, app_.Id);
    EXPECT_EQ(m->prefix, c.prefix);
    EXPECT_EQ(m->share, c.share);
  }

  // The failures of the id step itself, before vanity matching hides them.
  EXPECT_EQ(matchPathToAppId("/content/99999999999999999999/", *store_, "ID_ONLY").error().Message(),
            "Not a content path: id is not an integer");
  EXPECT_EQ(matchPathToAppId("/content/00000000-0000-0000-0000-000000000000/", *store_, "ID_AND_GUID")
                .error()
                .Message(),
            "Not a content path");
  // Called directly, the share step gives the same error that the full matcher reported for this
  // token.
  EXPECT_EQ(matchPathToShare("/share/" + gone.Token, *store_).error().Message(), "Share URL has been removed");
}

// A would-block error has to leave the matcher unchanged. Were it taken for an ordinary mismatch,
// the next way would be tried and a valid path could end as "Not a vanity URL".
TEST_P(PathsTest, StepOnTheIOThreadIsHandedBackInsteadOfTryingAnotherKindOfPath) {
  config::Configuration cfg;
  cfg.Server.AppURIType = config::URIIdType("ID_AND_GUID");
  cfg.EarlyAccess.ShareLink = true;
  const std::string path = "/content/" + Id() + "/";
  // Requires both a failure and this particular error, so an ordinary mismatch does not count.
  auto wouldBlock = [](const auto& r) { return !r && errors::Is(r.error(), util::ErrWouldBlock); };
  {
    // Limited to this block, because the match that follows must be free to query the store.
    util::NonBlockingScope scope;
    EXPECT_TRUE(wouldBlock(matchPathToApp(path, *store_, cfg))) << "nothing in memory yet";
    EXPECT_TRUE(wouldBlock(matchPathToApp("/share/abc", *store_, cfg))) << "shares are not kept";
  }
  // Entries are kept once the handle's watch runs.
  ASSERT_TRUE(matchPathToApp(path, *store_, cfg));
  // Waits up to 500 times 10 ms, five seconds in total, and stops early once the generations are
  // live. Running out of time is not reported here; the non-blocking match below would then fail.
  for (int i = 0; i < 500 && !store_->SqlDB()->Generations()->Live(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Repeated because the earlier match may have run before entries were being kept; this one fills
  // the memory the next one reads.
  ASSERT_TRUE(matchPathToApp(path, *store_, cfg));
  // Stays in force to the end of the test, so the match below has to be answered without the
  // store.
  util::NonBlockingScope scope;
  auto m = matchPathToApp(path, *store_, cfg);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->prefix, "/content/" + Id());
  worker::AppSpec spec = Spec(m->prefix);
  // The item is in memory by now, yet looking up the bundle still needs the store, and that error
  // must come through instead of the segment being ignored.
  EXPECT_TRUE(wouldBlock(processSubPaths(*store_, spec, path + "_rev1/"))) << "bundles are not kept";
}

TEST_P(PathsTest, PicksBundlesBelowThePrefix) {
  const std::string prefix = "/content/" + Id();
  // A second bundle of the same item that is not the active one, so picking it visibly changes the
  // spec.
  const store::BundleRecord older = Bundle(app_.Id);
  const std::string rev = std::to_string(older.Id.Int64());
  struct Case {
    std::string path;
    int64_t bundle;
    std::string prefix;
  };
  // Just the first path names a bundle of this item, and there the prefix grows by the "/_rev"
  // segment. An id that is no number, one of another item and one that does not exist all keep the
  // active bundle and the plain prefix.
  const std::vector<Case> cases = {
      {prefix + "/_rev" + rev + "/index.html", older.Id.Int64(), prefix + "/_rev" + rev},
      {prefix + "/_revabc/index.html", bundle_.Id.Int64(), prefix},
      {prefix + "/_rev" + std::to_string(otherBundle_.Id.Int64()) + "/", bundle_.Id.Int64(), prefix},
      {prefix + "/_rev999999/", bundle_.Id.Int64(), prefix},
      {prefix + "/index.html", bundle_.Id.Int64(), prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    worker::AppSpec spec = Spec(prefix);
    ASSERT_TRUE(processSubPaths(*store_, spec, c.path));
    EXPECT_EQ(spec.BundleId.Int64(), c.bundle);
    EXPECT_EQ(spec.Prefix, c.prefix);
  }

  // A preview of a bundle of this item; anything else changes nothing.
  worker::AppSpec preview = Spec(prefix);
  // Set to a nonzero value so that the reset to 0 made for a preview can be seen.
  preview.SchedOpts.MinProcesses = 2;
  ASSERT_TRUE(processBundlePath(*store_, preview, app_, prefix + "/_bundle" + rev + "/"));
  EXPECT_TRUE(preview.Preview);
  EXPECT_EQ(preview.BundleId, older.Id);
  EXPECT_EQ(preview.SchedOpts.MinProcesses, 0);
  EXPECT_EQ(preview.Prefix, prefix + "/_bundle" + rev);
  worker::AppSpec foreign = Spec(prefix);
  // Still a success: a bundle of another item is passed over, not reported as an error.
  ASSERT_TRUE(processBundlePath(*store_, foreign, app_,
                                prefix + "/_bundle" + std::to_string(otherBundle_.Id.Int64()) + "/"));
  EXPECT_FALSE(foreign.Preview);
  EXPECT_EQ(foreign.Prefix, prefix);
}

// For a report, "/_rev" names a rendering and not a bundle, and "/v" followed by a key names a
// variant. The mode is stored and also set on the spec, which is what processSubPaths is given.
TEST_P(PathsTest, PicksVariantsAndRenderingsOfReports) {
  app_.AppMode = AppMode::XdmStatic;
  ASSERT_TRUE(store::UpdateAppRecord(*store_, app_));
  const store::Variant extra = MakeVariant(app_.Id, "extra");
  const store::Rendering ofExtra = MakeRendering(extra, std::chrono::system_clock::now());
  // One rendering for each variant, so a case can pair a variant with a rendering that is not its
  // own.
  const store::Rendering ofDefault = MakeRendering(default_, std::chrono::system_clock::now());
  const std::string prefix = "/content/" + Id();
  const std::string key = extra.Key.String();
  const std::string rExtra = std::to_string(ofExtra.Id.Int64());
  const std::string rDefault = std::to_string(ofDefault.Id.Int64());
  struct Case {
    std::string path;
    int64_t variant;
    int64_t rendering;
    std::string prefix;
  };
  // A rendering of 0 means none was picked. Without a variant segment the default variant is
  // filled in, although Spec leaves it unset. "/_rev" alone also selects the variant that owns the
  // rendering. In "/vnotakey1/" the key has the right length of eight but matches no variant, so
  // the default stays and the prefix does not grow.
  const std::vector<Case> cases = {
      {prefix + "/", default_.Id.Underlying(), 0, prefix},
      {prefix + "/_rev" + rExtra + "/", extra.Id.Underlying(), ofExtra.Id.Int64(), prefix + "/_rev" + rExtra},
      {prefix + "/v" + key + "/", extra.Id.Underlying(), 0, prefix + "/v" + key},
      {prefix + "/v" + key + "/_rev" + rExtra + "/", extra.Id.Underlying(), ofExtra.Id.Int64(),
       prefix + "/v" + key + "/_rev" + rExtra},
      // A rendering of another variant is not this variant's.
      {prefix + "/v" + key + "/_rev" + rDefault + "/", extra.Id.Underlying(), 0, prefix + "/v" + key},
      // Longer runs are cut after eight characters.
      {prefix + "/v" + key + "zz/", extra.Id.Underlying(), 0, prefix + "/v" + key},
      {prefix + "/vnotakey1/", default_.Id.Underlying(), 0, prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    worker::AppSpec spec = Spec(prefix);
    spec.Mode = AppMode::XdmStatic;
    ASSERT_TRUE(processSubPaths(*store_, spec, c.path));
    EXPECT_EQ(spec.VariantId.Underlying(), c.variant);
    EXPECT_EQ(spec.RenderingId.Int64(), c.rendering);
    EXPECT_EQ(spec.Prefix, c.prefix);
  }
}

HALYARD_INSTANTIATE_BACKENDS(PathsTest);

TEST(WorkerSegments, SplitAroundTheRun) {
  // Both adjoining segments belong to one run, and the id comes from the last: "a1" is passed over
  // for "b2". The closing "/" goes with the run, so the suffix starts without one.
  auto s = FindWorkerSegments("/content/42/_w_a1/_w_b2/report.xdm");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->prefix, "/content/42");
  EXPECT_EQ(s->matched, "/_w_a1/_w_b2/");
  EXPECT_EQ(s->suffix, "report.xdm");
  EXPECT_EQ(s->workerId, "b2");
  // Without a "/" after the id there is no run to split at.
  EXPECT_FALSE(FindWorkerSegments("/content/42/_w_a1"));
  // The instance ends at the next "/", so "/x" is dropped.
  auto cfgPath = MatchConfigurePath("/__configure__/7/abc/x");
  ASSERT_TRUE(cfgPath);
  EXPECT_EQ(cfgPath->variantId, "7");
  EXPECT_EQ(cfgPath->instance, "abc");
  // In turn: not at the start, an empty instance, a variant id that is not a number, and nothing
  // after the marker.
  for (const char* other : {"/x/__configure__/7/abc", "/__configure__/7/", "/__configure__/x/abc", "/__configure__"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(MatchConfigurePath(other));
  }
}

}  // namespace
}  // namespace halyard::filters
