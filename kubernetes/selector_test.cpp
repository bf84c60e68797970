/*
 * Checks selectors read from text and from a JSON selector object against sample labels, and that
 * unreadable input comes back as an error.
 */
#include "kubernetes/selector.h"

#include <gtest/gtest.h>

#include "util/nlohmann_json.h"

namespace halyard::kubernetes {
namespace {

using json = nlohmann::json;

TEST(LabelSelector, MatchesAsTheAPIServerDoes) {
  // "tier" is present with an empty value, which tells a test for presence from a test for
  // content.
  const json labels = {{"app", "web"}, {"tier", ""}, {"batch.kubernetes.io/job-name", "j-abc12"}};
  struct Case {
    std::string selector;
    bool want;
  } cases[] = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app=db", false},
      {"app!=db", true},
      {"missing!=x", true},
      {"tier", true},  // present with an empty value
      {"!tier", false},
      {"!missing", true},
      {"app=web,batch.kubernetes.io/job-name=j-abc12", true},
      {"app=web,batch.kubernetes.io/job-name=j-abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto s = LabelSelector::Parse(c.selector);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Matches(labels), c.want);
    // Printing and reading back must give the same verdict. That can be asked of the forms in this
    // table, but not of In and NotIn, which Parse refuses.
    EXPECT_EQ(LabelSelector::Parse(s->String())->Matches(labels), c.want);
  }
  EXPECT_TRUE(LabelSelector().Matches(nullptr));
  EXPECT_EQ(LabelSelector::Parse("a,,b").error().Message(), "invalid label selector \"a,,b\"");
}

TEST(LabelSelector, ReadsAJobsSelectorObject) {
  const json sel = {{"matchLabels", {{"batch.kubernetes.io/controller-uid", "u1"}}},
                    {"matchExpressions", {{{"key", "env"}, {"operator", "In"}, {"values", {"a", "b"}}}}}};
  auto s = LabelSelector::FromObject(sel);
  ASSERT_TRUE(s);
  // Requirements from matchLabels are added before those from matchExpressions, so the order of
  // the text is fixed.
  EXPECT_EQ(s->String(), "batch.kubernetes.io/controller-uid=u1,env in (a,b)");
  EXPECT_TRUE(s->Matches(json{{"batch.kubernetes.io/controller-uid", "u1"}, {"env", "b"}}));
  EXPECT_FALSE(s->Matches(json{{"batch.kubernetes.io/controller-uid", "u1"}, {"env", "c"}}));
  // An unknown operator must fail the call, not be skipped.
  EXPECT_FALSE(LabelSelector::FromObject(json{{"matchExpressions", {{{"key", "k"}, {"operator", "Near"}}}}}));
}

}  // namespace
}  // namespace halyard::kubernetes
