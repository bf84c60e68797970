/*
 * Checks that names parse only in their exact spelling and that the query parameter has to be
 * present and filled. The query tests start from a raw query string, so they also cover how it is
 * split into values.
 */
#include "reports/targeting/targeting.h"

#include <gtest/gtest.h>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"

namespace halyard::reports::targeting {
namespace {

TEST(EmailTargetingTest, NamesParseExactly) {
  struct Case {
    std::string text;
    EmailTargeting want;
  } cases[] = {
      {"none", EmailTargeting::kNone},
      {"me", EmailTargeting::kMe},
      {"collaborators", EmailTargeting::kCollaborators},
      {"collaborators_viewers", EmailTargeting::kCollaboratorsViewers},
      {"all", EmailTargeting::kAll},
      {"subscribers", EmailTargeting::kSubscribers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = EmailTargetingFromString(c.text);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // A capital letter, a leading space, empty text and a piece of a longer name each fail, so the
  // match neither folds case nor trims.
  for (std::string bad : {"Collaborators", " all", "", "viewers"}) {
    SCOPED_TRACE(bad);
    auto got = EmailTargetingFromString(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "unsupported email targeting: " + bad);
  }
}

Context withQuery(std::string raw) {
  api::apicontext::RequestParts p;
  p.RawQuery = std::move(raw);
  return api::apicontext::NewRequestContext(Context::Background(), p);
}

TEST(EmailTargetingTest, QueryParameterIsRequired) {
  // With the parameter given twice, the first value wins.
  auto got = EmailTargetingFromContext(withQuery("email=subscribers&email=none"), "email");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, EmailTargeting::kSubscribers);

  // The parameter is absent, then present but empty, then absent beside another one; all three
  // give the same code.
  for (std::string raw : {"", "email=", "other=all"}) {
    SCOPED_TRACE(raw);
    auto missing = EmailTargetingFromContext(withQuery(raw), "email");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(api::IsApiErrorCode(missing.error(), 12)) << missing.error().Message();
  }

  auto bad = EmailTargetingFromContext(withQuery("email=everyone"), "email");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported email targeting: everyone");

  // A background context carries no query values at all, which is a different error from a missing
  // parameter.
  auto noQuery = EmailTargetingFromContext(Context::Background(), "email");
  ASSERT_FALSE(noQuery);
  EXPECT_EQ(noQuery.error().Message(), "Data missing from API context: queryVals");
}

}  // namespace
}  // namespace halyard::reports::targeting
