#include <gtest/gtest.h>

#include <filesystem>

#include "api/api_error.h"
#include "apps/app_remover.h"
#include "apps/paths.h"
#include "config/configuration.h"
#include "store/content_config.h"
#include "store/testing/content_test_fixture.h"
#include "store/vanities.h"
#include "util/dirtree.h"
#include "util/testing/fs.h"

namespace halyard::apps {
namespace {

namespace fs = std::filesystem;
using util::testing::WriteFile;

class AppsTest : public store::testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    // The configuration is shared by the whole process, so the present one is kept for TearDown to
    // put back.
    previous_ = config::Config();
    data_ = TempDir() + "/data";
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg);
    (*cfg)->Server.DataDir = data_;
    config::SetConfig(*cfg);
    const std::string data = data_;
    // Bundle paths come from these settings and item directories from the configuration, so both
    // get the same root. The lambda holds its own copy of the string and doesn't depend on the
    // fixture object.
    store::SetContentSettingsSource([data] { return store::ContentSettings{.DataDir = data}; });
    auto url = util::ParseURL("https://example.com/base/");
    ASSERT_TRUE(url);
    address_ = locations::ServerAddress(*url);
  }
  void TearDown() override {
    store::SetContentSettingsSource({});
    // With no configuration set before the test there is nothing to put back, and the test's own
    // stays in place.
    if (previous_) config::SetConfig(previous_);
    ContentTest::TearDown();
  }

  std::string data_;
  locations::ServerAddress address_;
  std::shared_ptr<const config::Configuration> previous_;
};

TEST_P(AppsTest, PathsAndLinksOfAnItem) {
  auto app = NewApp("paths");
  const std::string g = app.Guid.String();
  struct Case {
    std::string got, want;
  } cases[] = {
      {GetAppImageDir(7), data_ + "/images/7"},
      {GetContentThumbnailPath(7), data_ + "/images/7/default"},
      {GetAppOutputDir(7), data_ + "/reports/v2/7"},
      {GetRelativeAppOutputDir(7, "/base"), "/base/v2/7"},
      {GetAppContentPath(app.Guid), "/content/" + g + "/"},
      {ContentBundleURL(app.Guid, store::storetypes::BundleId(12)), "/content/" + g + "/_bundle12"},
      {ContentURL(app, address_), "https://example.com/base/content/" + g + "/"},
      {DashboardURL(app, address_), "https://example.com/base/halyard/#/apps/" + g},
      {DashboardAccessURL(app, address_, {}), "https://example.com/base/halyard/#/apps/" + g + "/access"},
      {DashboardAccessURL(app, address_, {{"a", {"1 2"}}}),
       "https://example.com/base/halyard/#/apps/" + g + "/access?a=1+2"},
      {DashboardAccessVariantURL(app, address_, 5, {}),
       "https://example.com/base/halyard/#/apps/" + g + "/access/5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_P(AppsTest, AppURLPrefersTheVanityPath) {
  auto plain = NewApp("plain");
  // No vanity is stored for this item, so the lookup's "not found" has to turn into the content
  // path and not into an error.
  auto got = GetAppURL(plain, address_, *store_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->HasVanity);
  EXPECT_EQ(got->URL, "https://example.com/base/content/" + plain.Guid.String() + "/");

  auto vain = NewApp("vain");
  store::VanityRecord v;
  v.AppId = vain.Id;
  v.PathPrefix = "/sales/";
  ASSERT_TRUE(store::CreateVanityRecord(*store_, v));
  got = GetAppURL(vain, address_, *store_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->HasVanity);
  EXPECT_EQ(got->URL, "https://example.com/base/sales/");

  // Without the table the lookup fails with something other than "not found". That must come back
  // as an error; falling back to the content path would hide a broken store.
  ASSERT_TRUE(store_->Exec("DROP TABLE vanities"));
  got = GetAppURL(vain, address_, *store_);
  EXPECT_FALSE(got);
}

// Notes each id before deciding what to do with it, so bundles that fail or count as gone appear
// in the order too. Other ids go on to the real remover.
class recordingRemover final : public bundles::BundleService {
 public:
  explicit recordingRemover(std::shared_ptr<bundles::BundleService> real) : real_(std::move(real)) {}
  Status RemoveBundle(store::storetypes::BundleId id) override {
    order.push_back(id.Int64());
    if (failOn == id.Int64()) return Unexpected(errors::New("disk on fire"));
    // Answers without calling the real remover, so the bundle's files stay where they are; the
    // check for removed paths therefore looks at b2 and not at b1.
    if (goneAlready == id.Int64()) return Unexpected(api::NewApiUserError(17));
    return real_->RemoveBundle(id);
  }
  std::vector<int64_t> order;
  // The -1 in both fields matches no bundle made here and so switches the behaviour off.
  int64_t failOn = -1;
  int64_t goneAlready = -1;

 private:
  std::shared_ptr<bundles::BundleService> real_;
};

// Records the ids and deletes nothing, so the variant is still listed when the removal is
// repeated.
class FakeVariants final : public VariantManager {
 public:
  Status Clear(const std::string& id) override {
    cleared.push_back(id);
    return Ok();
  }
  std::vector<std::string> cleared;
};

TEST_P(AppsTest, RemoveAppTakesTheActiveBundleLastThenDirectoriesAndRecord) {
  auto app = NewApp("gone");
  // The three ages differ, and the active bundle b2 is the middle one, so neither an oldest-first
  // nor a newest-first order would put it last by chance.
  auto b1 = NewBundle(app.Id, store::IdentityNow() - std::chrono::hours(3));
  auto b2 = NewBundle(app.Id, store::IdentityNow() - std::chrono::hours(2));
  auto b3 = NewBundle(app.Id, store::IdentityNow() - std::chrono::hours(1));
  app = Activate(app, b2);
  store::Variant variant;
  variant.AppId = app.Id;
  variant.Name = "v";
  variant.OwnerId = owner_.Id;
  ASSERT_TRUE(store::CreateVariant(*store_, variant));
  fs::create_directories(data_ + "/bundles");
  for (const store::BundleRecord& b : {b1, b2, b3}) {
    fs::create_directories(b.DirPath());
    WriteFile(b.TarPath(), "t");
  }
  for (const std::string& d : {GetAppOutputDir(app.Id), GetAppImageDir(app.Id), GetAppBookmarksDir(app.Id)}) {
    fs::create_directories(d);
    WriteFile(d + "/f", "x");
  }
  // A second item with a bundle directory of its own, to show that the removal keeps to the item
  // asked for.
  auto other = NewApp("stays");
  auto kept = NewBundle(other.Id);
  fs::create_directories(kept.DirPath());

  auto variants = std::make_shared<FakeVariants>();
  auto cstore = store_;
  auto recorder = std::make_shared<recordingRemover>(bundles::NewBundleRemover(cstore));
  recorder->failOn = b1.Id.Int64();
  AppRemoverParts parts;
  parts.bundleRemover = recorder;
  // Calls the locator at removal time, as the production version does.
  auto dirRemover = [](std::string (*locate)(int64_t)) -> std::function<Status(int64_t)> {
    return [locate](int64_t id) { return util::RemoveAll(locate(id)); };
  };
  parts.appDirectoryRemover = dirRemover(GetAppDir);
  parts.appOutputDirectoryRemover = dirRemover(GetAppOutputDir);
  parts.appImageDirectoryRemover = dirRemover(GetAppImageDir);
  parts.bookmarksRemover = dirRemover(GetAppBookmarksDir);
  parts.variantDataRemover = [variants](const store::Variant& v) {
    return variants->Clear(std::to_string(v.Id.Int64()));
  };
  auto remover = NewAppRemoverWithParts(store_, parts);

  // A bundle that cannot go stops everything after it.
  Status s = remover->RemoveApp(app.Id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "disk on fire");
  // The bundles are listed newest first: b3 goes, b2 is put off as the active one, and b1 fails.
  // The removal ends there, so b2, the image directory and the record are all still present.
  EXPECT_EQ(recorder->order, (std::vector<int64_t>{b3.Id.Int64(), b1.Id.Int64()}));
  EXPECT_TRUE(fs::exists(b2.DirPath()));
  EXPECT_TRUE(fs::exists(GetAppImageDir(app.Id)));
  EXPECT_TRUE(store::GetAppRecord(*store_, app.Id));

  // Again: a bundle another task removed meanwhile counts as gone.
  recorder->order.clear();
  recorder->failOn = -1;
  recorder->goneAlready = b1.Id.Int64();
  ASSERT_TRUE(remover->RemoveApp(app.Id));
  // b3 went in the first attempt and is no longer listed. b1 is answered with code 17 and passed
  // over, and b2 follows as the active bundle.
  EXPECT_EQ(recorder->order, (std::vector<int64_t>{b1.Id.Int64(), b2.Id.Int64()}));
  // The same id twice, once per attempt: variants are cleared before any bundle is touched, so the
  // failed attempt had already done that step.
  EXPECT_EQ(variants->cleared, (std::vector<std::string>{std::to_string(variant.Id.Int64()),
                                                          std::to_string(variant.Id.Int64())}));
  for (const std::string& d : {GetAppOutputDir(app.Id), GetAppImageDir(app.Id), GetAppBookmarksDir(app.Id),
                               GetAppDir(app.Id), b2.TarPath()}) {
    EXPECT_FALSE(fs::exists(d)) << d;
  }
  EXPECT_TRUE(api::IsApiErrorCode(store::GetAppRecord(*store_, app.Id).error(), 4));
  EXPECT_TRUE(fs::exists(kept.DirPath()));

  // An unknown item touches nothing.
  recorder->order.clear();
  // The record went in the step before, so the same id is now unknown. This call uses the
  // production factory, not the replaced parts.
  Status unknown = NewAppRemover(store_, variants)->RemoveApp(app.Id);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(api::IsApiErrorCode(unknown.error(), 4));
  EXPECT_TRUE(store::GetAppRecord(*store_, other.Id));
}

HALYARD_INSTANTIATE_BACKENDS(AppsTest);

}  // namespace
}  // namespace halyard::apps
