/*
 * Checks the links of report mails as complete strings, for default and other variants, with and
 * without a rendering, job key, source or vanity path. The fixture supplies a store and a server
 * address; the source parameter is also tested alone, without either.
 */
#include "reports/links.h"

#include <gtest/gtest.h>

#include "reports/internal/links.h"

#include <chrono>

#include "store/testing/report_test_fixture.h"
#include "store/vanities.h"
#include "util/url.h"

namespace halyard::reports {
namespace {

using store::storetypes::JobKey;

class ReportLinksTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    // The address has a path of its own, so a link that dropped "/base/" would fail the
    // comparisons.
    auto url = util::ParseURL("https://example.com/base/");
    ASSERT_TRUE(url);
    address_ = locations::ServerAddress(*url);
    other_ = MakeVariant(app_.Id, "weekly");
  }

  locations::ServerAddress address_;
  store::Variant other_;
};

TEST_P(ReportLinksTest, LinksOfEachVariantAndRendering) {
  const std::string g = app_.Guid.String();
  const std::string content = "https://example.com/base/content/" + g + "/";
  const std::string weekly = content + "v" + other_.Key.String() + "/";
  // Dashboard pages sit behind "#", so the logKey parameter is expected after the fragment's path
  // and not before the "#".
  const std::string subs = "https://example.com/base/halyard/#/apps/" + g + "/subscriptions";
  const std::string logs = "https://example.com/base/halyard/#/apps/" + g + "/logs/";
  store::Rendering r42;
  // Never stored: building the links needs only the id of the rendering.
  r42.Id = store::storetypes::RenderingId(42);
  struct Case {
    std::string name;
    const store::Variant* variant;
    std::optional<store::Rendering> rendering;
    std::string jobKey, source;
    // Filled in the order content, rendering, subscriptions, logs.
    ContentURLs want;
  } cases[] = {
      {"default variant, no rendering, no source",
       &default_,
       std::nullopt,
       "",
       "",
       {content, "", subs, logs + default_.Id.String()}},
      {"mailed rendering of the default variant",
       &default_,
       r42,
       "kj1",
       std::string(kEmailLinkSource),
       {content + "?view_hit_source=email", content + "_rev42/?view_hit_source=email", subs,
        logs + default_.Id.String() + "?logKey=kj1"}},
      {"other variant",
       &other_,
       r42,
       "",
       "",
       {weekly, weekly + "_rev42/", subs, logs + other_.Id.String()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewContentURLs(*store_, address_, JobKey(c.jobKey), app_, *c.variant, c.rendering, c.source);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ContentURL, c.want.ContentURL);
    EXPECT_EQ(got->RenderingURL, c.want.RenderingURL);
    EXPECT_EQ(got->SubscriptionsURL, c.want.SubscriptionsURL);
    EXPECT_EQ(got->LogsURL, c.want.LogsURL);
  }
}

// The vanity path takes the place of "/content/<guid>/" only; the base path before it and the
// variant segment after it stay.
TEST_P(ReportLinksTest, VanityPathCarriesTheVariantSegmentAndSource) {
  store::VanityRecord v;
  v.AppId = app_.Id;
  v.PathPrefix = "/sales/";
  ASSERT_TRUE(store::CreateVanityRecord(*store_, v));
  auto got = NewContentURLs(*store_, address_, JobKey(), app_, other_, std::nullopt, "email");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ContentURL, "https://example.com/base/sales/v" + other_.Key.String() + "/?view_hit_source=email");
  EXPECT_EQ(got->RenderingURL, "");
}

TEST_P(ReportLinksTest, AFailedVanityLookupGivesNoLinks) {
  // Makes the lookup itself fail. An app that merely has no vanity path falls back to its content
  // path and is no error.
  ASSERT_TRUE(store_->Exec("DROP TABLE vanities"));
  auto got = NewContentURLs(*store_, address_, JobKey("k"), app_, default_, std::nullopt, "email");
  ASSERT_FALSE(got);
  // Even the default variant, which needs no segment, gets an error, because the lookup comes
  // before that decision.
  auto url = GetReportURL(*store_, address_, app_, default_);
  EXPECT_FALSE(url);
}

HALYARD_INSTANTIATE_BACKENDS(ReportLinksTest);

// Works on text alone, so it is a plain test that does not run per backend.
TEST(ReportLinkSourceTest, SetsTheParameterOnce) {
  struct Case {
    std::string link, want;
  } cases[] = {
      {"https://h/c/", "https://h/c/?view_hit_source=email"},
      {"https://h/c/?view_hit_source=web&a=1", "https://h/c/?a=1&view_hit_source=email"},
      {"https://h/c/?view_hit_source=x&view_hit_source=y", "https://h/c/?view_hit_source=email"},
      // Neither the URL nor its query parses: left as it is.
      {"https://h/%zz/", "https://h/%zz/"},
      {"https://h/c/?a=%zz", "https://h/c/?a=%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(appendSourceParameter(c.link, "email"), c.want);
  }
}

}  // namespace
}  // namespace halyard::reports
