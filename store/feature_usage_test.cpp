/*
 * Runs the feature usage functions against a store opened anew for each test, on the backends the
 * suite is instantiated with. The tests compare rows around a mark, with the epoch standing for
 * never used. One test swaps in a database that fails the UPDATE and reads the captured log
 * instead, since marking returns nothing.
 */
#include "store/feature_usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "manifest/manifest.h"
#include "store/errors.h"
#include "store/store.h"
#include "store/testing/backend.h"
#include "zqlog/test_support.h"

namespace halyard::store {
namespace {

using ::testing::HasSubstr;

class FeatureUsageTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }
  std::shared_ptr<Store> store_;
};

TEST_P(FeatureUsageTest, SeededFeaturesAreListedByNameAndMarkingMovesOnlyOne) {
  auto before = ListFeatureUsage(*store_);
  ASSERT_TRUE(before) << before.error().Message();
  ASSERT_FALSE(before->empty());
  EXPECT_TRUE(std::is_sorted(before->begin(), before->end(),
                             [](const auto& a, const auto& b) { return a.Name < b.Name; }));
  // Relies on freshly seeded rows: one that was already marked would fail here and in the
  // comparison after the marks.
  for (const auto& f : *before) EXPECT_EQ(f.LastUsedTime, TimePoint{}) << f.Name;

  MarkFeatureUsed(*store_, "vanity_url");
  MarkFeatureUsed(*store_, "no_such_feature");
  auto after = ListFeatureUsage(*store_);
  ASSERT_TRUE(after);
  // An equal row count shows that marking the unknown name inserted nothing.
  ASSERT_EQ(after->size(), before->size());
  for (const auto& f : *after) {
    if (f.Name == "vanity_url") {
      EXPECT_LT(std::chrono::system_clock::now() - f.LastUsedTime, std::chrono::minutes(1));
    } else {
      EXPECT_EQ(f.LastUsedTime, TimePoint{}) << f.Name;
    }
  }
  auto missing = GetFeatureUsage(*store_, "no_such_feature");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoRows));
  EXPECT_EQ(testing::ValueOf(GetFeatureUsage(*store_, "vanity_url")).Name, "vanity_url");
}

TEST_P(FeatureUsageTest, AFailingDatabaseOnlyWarns) {
  // Fails just the statements that contain the UPDATE text, so others, such as any run while the
  // connection is set up, are not hit by this error.
  auto db = testing::OpenFaultyDB(options_, Provider(), [](std::string_view q) -> std::optional<Error> {
    if (q.find("UPDATE feature_usage") != std::string_view::npos) return errors::New("disk I/O error");
    return std::nullopt;
  });
  auto faulty = CreateHalyardDbConn(NewBaseConn(db), options_);
  // The capture has to be in place before the mark, because the warning is the one effect the test
  // can observe.
  zqlog::testing::DefaultLoggerCapture log;
  MarkFeatureUsed(*faulty, "scheduled");
  EXPECT_THAT(log.Text(), HasSubstr("Warning: Could not mark usage of feature \\\"scheduled\\\": disk I/O error"));
}

TEST_P(FeatureUsageTest, ManifestMarksItsKeyFeatureOnly) {
  auto used = [&](const char* name) {
    return testing::ValueOf(GetFeatureUsage(*store_, name)).LastUsedTime != TimePoint{};
  };
  EXPECT_TRUE(MarkFeatureUsageFromManifest(*store_, nullptr));
  manifest::Manifest m;
  m.Metadata.AppMode = "tensorflow-saved-model";
  EXPECT_TRUE(MarkFeatureUsageFromManifest(*store_, &m));
  // Neither the null manifest nor the untracked mode may have stamped a row, although both calls
  // succeeded.
  for (const auto& f : testing::ValueOf(ListFeatureUsage(*store_))) EXPECT_EQ(f.LastUsedTime, TimePoint{}) << f.Name;

  m.Metadata.AppMode = "xdm-static";
  m.Metadata.HasParameters = true;
  ASSERT_TRUE(MarkFeatureUsageFromManifest(*store_, &m));
  EXPECT_TRUE(used("parameterized_prosedown"));
  // HasParameters moves the mode to the parameterized feature; the plain one must not be stamped
  // along with it.
  EXPECT_FALSE(used("prosedown"));

  m.Metadata.AppMode = "no-such-mode";
  Status s = MarkFeatureUsageFromManifest(*store_, &m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Unrecognized app mode: no-such-mode");
}

HALYARD_INSTANTIATE_BACKENDS(FeatureUsageTest);

}  // namespace
}  // namespace halyard::store
