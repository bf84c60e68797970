/*
 * Runs the rendering store functions against each instantiated backend: one test follows a
 * rendering from insert to removal, the other checks which ids the clean-up listings return for
 * two variants. Ages are set through the render time passed to the fixture, so no test waits.
 */
#include "store/renderings.h"

#include <gtest/gtest.h>

#include "store/testing/report_test_fixture.h"

namespace halyard::store {
namespace {

using namespace std::chrono_literals;
using testing::ApiCode;
using testing::ValueOf;
using testing::ReportTest;

class RenderingsTest : public ReportTest {};

// A failed listing is recorded here as a test failure, since the empty vector returned would
// otherwise satisfy the checks that expect no ids.
std::vector<int64_t> Ids(const Result<std::vector<Rendering>>& r) {
  std::vector<int64_t> out;
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return out;
  }
  for (const auto& x : *r) out.push_back(x.Id.Int64());
  return out;
}

TEST_P(RenderingsTest, StoredAndReadBack) {
  // PostgreSQL timestamps hold microseconds; a finer value would not compare equal after the round
  // trip.
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  Rendering r = MakeRendering(default_, now, 7);
  EXPECT_GT(r.Id.Int64(), 0);
  Rendering got = ValueOf(GetRendering(*store_, r.Id));
  EXPECT_EQ(got.RenderTime, now);
  EXPECT_EQ(got.BundleId, (NullInt64{7, true}));
  EXPECT_FALSE(got.JobKey.Valid);
  EXPECT_EQ(got.RenderDuration, 1500);
  EXPECT_EQ(ApiCode(GetRendering(*store_, storetypes::RenderingId(999))), 4);

  Rendering later = MakeRendering(default_, now + 1min, 7);
  // Newer still but of bundle 8, so the lookup for bundle 7 must filter by bundle and not just by
  // time.
  MakeRendering(default_, now + 2min, 8);
  EXPECT_EQ(ValueOf(GetLatestRenderingByBundleAndVariant(*store_, storetypes::BundleId(7), default_.Id)).Id, later.Id);
  EXPECT_EQ(ApiCode(GetLatestRenderingByBundleAndVariant(*store_, storetypes::BundleId(9), default_.Id)), 4);
  EXPECT_EQ(Ids(ListVariantRenderings(*store_, default_.Id)).size(), 3u);

  ASSERT_TRUE(RemoveRendering(*store_, r.Id));
  EXPECT_EQ(ApiCode(RemoveRendering(*store_, r.Id)), 17);
}

// The clean-up listings never return a variant's active rendering.
TEST_P(RenderingsTest, CleanupListingsSpareTheActiveRendering) {
  auto now = std::chrono::system_clock::now();
  Variant other = MakeVariant(app_.Id, "other");
  Rendering a1 = MakeRendering(default_, now - 3h);
  Rendering a2 = MakeRendering(default_, now - 2h);
  Rendering a3 = MakeRendering(default_, now - 1min);
  Rendering b1 = MakeRendering(other, now - 4h);
  Rendering b2 = MakeRendering(other, now - 1min);
  // a1 is the oldest of its variant, so both listings would pick it were it not active.
  ASSERT_TRUE(ActivateRendering(*store_, a1));

  // Keep 2: default has a1 (active) beyond its two newest, other none.
  EXPECT_EQ(Ids(ListVariantRenderingsWithExcess(*store_, 2)), std::vector<int64_t>{});
  // Keep 1 passes over a3 and b2, leaving a1, a2 and b1, of which a1 is active.
  EXPECT_EQ(Ids(ListVariantRenderingsWithExcess(*store_, 1)),
            (std::vector<int64_t>{a2.Id.Int64(), b1.Id.Int64()}));
  EXPECT_EQ(Ids(ListVariantRenderingsWithExcess(*store_, 0)),
            (std::vector<int64_t>{a2.Id.Int64(), a3.Id.Int64(), b1.Id.Int64(), b2.Id.Int64()}));

  // Older than an hour: by variant, oldest first, without a1.
  EXPECT_EQ(Ids(ListVariantRenderingsOlderThan(*store_, 1h)), (std::vector<int64_t>{a2.Id.Int64(), b1.Id.Int64()}));
  // The oldest, b1, is only 4h old.
  EXPECT_EQ(Ids(ListVariantRenderingsOlderThan(*store_, 5h)), std::vector<int64_t>{});
}

HALYARD_INSTANTIATE_BACKENDS(RenderingsTest);

}  // namespace
}  // namespace halyard::store
