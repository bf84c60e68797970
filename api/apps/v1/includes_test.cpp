/*
 * Runs ParseIncludes over a table of accepted and refused texts and checks the names or the exact
 * API error.
 */
#include "api/apps/v1/includes.h"

#include <gtest/gtest.h>

#include "api/api_error.h"

namespace halyard::api::apps::v1 {
namespace {

TEST(ParseIncludes, AcceptsOnlyAllowedNamesExactly) {
  const std::vector<std::string_view> all{"tags", "owner", "vanity_url", "bookmarked", "schedule"};
  const std::vector<std::string_view> scheduleOnly{"schedule"};
  struct Case {
    std::string text;
    // A name can be known yet refused: "tags" passes with all and fails with scheduleOnly.
    const std::vector<std::string_view>* allowed;
    Includes want;  // empty: API error 161
  } cases[] = {
      {"tags", &all, {"tags"}},
      {"owner,tags,owner", &all, {"owner", "tags", "owner"}},
      {"schedule", &scheduleOnly, {"schedule"}},
      {"tags", &scheduleOnly, {}},
      {"Tags", &all, {}},
      {"tags, owner", &all, {}},
      {"tags,", &all, {}},
      {",tags", &all, {}},
      {"tags,,owner", &all, {}},
      {"", &all, {}},
      {"schedules", &all, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseIncludes(c.text, *c.allowed);
    // An empty list can stand for failure because a successful parse yields at least one name;
    // even the empty text is refused as an empty piece.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsApiErrorCode(got.error(), 161));
      EXPECT_EQ(got.error().Message(), "The include option specified is not valid");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace halyard::api::apps::v1
