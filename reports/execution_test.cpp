/*
 * Pins the names, identities, log fields and stage texts that the render helpers produce. App and
 * Variant build small records with the fixed ids 7 and 3, which the expected values repeat, so a
 * change to either builder shows up in several tests.
 */
#include "reports/execution.h"

#include <gtest/gtest.h>

namespace halyard::reports {
namespace {

using worker::apptypes::AppMode;

store::AppRecord App(std::string name, std::string title, AppMode mode = AppMode::XdmStatic) {
  store::AppRecord a;
  a.Id = 7;
  a.Name = std::move(name);
  // An empty title leaves the field as constructed instead of storing a valid empty string.
  if (!title.empty()) a.Title = store::NullString{title, true};
  a.AppMode = mode;
  return a;
}

store::Variant Variant(bool isDefault, std::string name = "weekly") {
  store::Variant v;
  v.Id = store::storetypes::VariantId(3);
  v.Key = store::storetypes::VariantKey("k3");
  v.IsDefault = isDefault;
  v.Name = std::move(name);
  return v;
}

// Variant is named "weekly" in each row, so the rows for the default variant also prove that its
// name stays out of the result.
TEST(ReportNameTest, TitleThenNameThenUntitled) {
  struct Case {
    std::string name, title;
    bool isDefault;
    std::string want;
  } cases[] = {
      {"sales", "Sales Report", true, "Sales Report"},
      {"sales", "", true, "sales"},
      {"", "", true, "Untitled"},
      {"sales", "Sales Report", false, "Sales Report (weekly)"},
      {"", "", false, "Untitled (weekly)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(GetReportName(App(c.name, c.title), Variant(c.isDefault)), c.want);
  }
}

TEST(ExecutionSourceTest, CopiesTheIdentityOfTheRender) {
  store::BundleRecord b;
  b.Id = store::storetypes::BundleId(11);
  auto app = App("sales", "");
  auto s = NewExecutionSource(app, Variant(false), b);
  EXPECT_EQ(s.Name, "sales (weekly)");
  EXPECT_EQ(s.AppId, 7);
  EXPECT_EQ(s.AppGuid, app.Guid.String());
  EXPECT_EQ(s.BundleId.Int64(), 11);
  EXPECT_EQ(s.VariantId.Int64(), 3);
  EXPECT_EQ(s.AppMode, AppMode::XdmStatic);
}

TEST(LogFieldsTest, ModeOnlyWhenKnown) {
  const auto b = store::storetypes::BundleId(11);
  auto known = LogFields(App("a", "", AppMode::JupyterStatic), Variant(true), b);
  // Five identifying fields plus "mode".
  EXPECT_EQ(known.size(), 6u);
  EXPECT_EQ(known.at("mode").String(), "jupyter-static");
  // Values are compared in their text form, so the number 7 is expected as "7".
  EXPECT_EQ(known.at("content_id").String(), "7");
  EXPECT_EQ(known.at("bundle_id").String(), "11");
  EXPECT_EQ(known.at("variant_id").String(), "3");
  EXPECT_EQ(known.at("variant_key").String(), "k3");
  EXPECT_TRUE(known.contains("content_guid"));

  auto unknown = LogFields(App("a", "", AppMode::Unknown), Variant(true), b);
  EXPECT_EQ(unknown.size(), 5u);
  EXPECT_FALSE(unknown.contains("mode"));
}

TEST(ExecutionStageTest, TextForms) {
  EXPECT_EQ(ExecutionStageString(ExecutionStage::kUnknown), "unknown");
  EXPECT_EQ(ExecutionStageString(ExecutionStage::kRestore), "restore");
  EXPECT_EQ(ExecutionStageString(ExecutionStage::kRender), "render");
  // The enum has a fixed underlying type, so this cast is well defined and must reach the default
  // branch.
  EXPECT_EQ(ExecutionStageString(static_cast<ExecutionStage>(9)), "unknown");
}

}  // namespace
}  // namespace halyard::reports
