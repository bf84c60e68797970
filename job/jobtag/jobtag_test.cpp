#include "job/jobtag/jobtag.h"

#include <gtest/gtest.h>

namespace halyard::job::jobtag {
namespace {

TEST(JobTagTest, ScanReadsNullTextAndBytesAndRefusesOthers) {
  Tag t;
  ASSERT_TRUE(t.Scan(store::SqlValue::Null()));
  EXPECT_EQ(t.String(), "unknown");
  ASSERT_TRUE(t.Scan(store::SqlValue::Blob("build_report")));
  EXPECT_EQ(t.String(), "build_report");
  ASSERT_TRUE(t.Scan(store::SqlValue::Text("git")));
  EXPECT_EQ(t, Tag(Git));

  const auto r = t.Scan(store::SqlValue::Int(7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sql: cannot convert int64 to Tag");
  EXPECT_EQ(t.String(), "git");  // unchanged
  EXPECT_EQ(t.Value(), store::SqlValue::Text("git"));
}

TEST(JobTagTest, SystemChecksRunAsSelfTest) {
  EXPECT_EQ(TagForJob(Tag(BuildReport), true), Tag(SelfTest));
  EXPECT_EQ(TagForJob(Tag(BuildReport), false), Tag(BuildReport));
}

}  // namespace
}  // namespace halyard::job::jobtag
