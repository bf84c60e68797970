/*
 * Checks the preamble text for empty, paired and odd-length lists and for the order of fields.
 */
#include "zqlog/preamble.h"

#include <gtest/gtest.h>

#include <vector>

namespace halyard::zqlog {
namespace {

TEST(PreambleTest, BracketsNamesAndValuesInOrder) {
  struct Case {
    std::vector<Value> values;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"a", 1}, "[a: 1] "},
      {{"a", 1, "b"}, "[a: 1; b] "},
      {{"ok", true, "n", 2.5, "s", "x y"}, "[ok: true; n: 2.5; s: x y] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(BuildPreamble(c.values), c.want);
  }
  // "B" is byte 0x42 and sorts before "i" at 0x69, so it leads although given last.
  EXPECT_EQ(FieldsToPreamble({{"user", "ann"}, {"id", 7}, {"B", 1}}), "[B: 1; id: 7; user: ann] ");
  EXPECT_EQ(FieldsToPreamble({}), "");
}

}  // namespace
}  // namespace halyard::zqlog
