/*
 * Runs tables of command texts through the splitter: one of texts that must split into given
 * words, one of texts that must fail with an exact message.
 */
#include "util/shell_words.h"

#include <gtest/gtest.h>

namespace halyard::util {
namespace {

TEST(SplitShellWords, QuotesAndEscapesGroupWithoutExpansion) {
  // The row with a backslash before a line break gives two words only because a blank stands
  // before the backslash; without it the result would be "onetwo".
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"/usr/bin/sup -a --b", {"/usr/bin/sup", "-a", "--b"}},
      {"'/opt/my tools/sup' x", {"/opt/my tools/sup", "x"}},
      {R"("a \"b\" \$HOME \n" c)", {R"(a "b" $HOME \n)", "c"}},
      {R"(a\ b c\\d)", {"a b", R"(c\d)"}},
      {"$HOME `id` ~", {"$HOME", "`id`", "~"}},
      {"''", {""}},
      {"a''b \"\"", {"ab", ""}},
      {"one \\\ntwo", {"one", "two"}},
      {"run x; rm -rf /", {"run", "x"}},
      {"run x>out", {"run", "x"}},
      {"run 'x;y' \"a|b\" c\\&d", {"run", "x;y", "a|b", "c&d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitShellWords(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SplitShellWords, UnbalancedQuotesAndTrailingBackslashFail) {
  // In the second row the backslash escapes the last quote, so the string never closes.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"a 'b", "invalid command line: unterminated single-quoted string"},
      {"a \"b\\\"", "invalid command line: unterminated double-quoted string"},
      {"a b\\", "invalid command line: trailing backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitShellWords(c.in);
    // Stops the test here on success, before error() is asked of a result that has none.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace halyard::util
