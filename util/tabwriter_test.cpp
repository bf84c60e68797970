/*
 * Feeds tabbed text to a writer over a string and compares the aligned output.
 */
#include "util/tabwriter.h"

#include <gtest/gtest.h>

namespace halyard::util {
namespace {

TEST(TabWriterTest, PadsEachColumnToItsWidestCellPlusOne) {
  // In the first case "ann lee" is the widest second cell with 7 runes, so the column is 8 wide
  // and "Name" gets 4 blanks.
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"header and rows", "ID\tName\tRole\n--\t----\t----\n7\tann lee\tadmin\n",
       "ID Name    Role\n-- ----    ----\n7  ann lee admin\n"},
      {"empty cells", "a\t\tc\n\tb\t\n", "a   c\n  b \n"},
      {"runes count once", "\xc3\xa9t\xc3\xa9\tx\nab\ty\n", "\xc3\xa9t\xc3\xa9 x\nab  y\n"},
      // A line without the column ends the run of lines that share it.
      {"column runs", "a\tb\nlonger\tc\nbreak\nx\ty\n", "a      b\nlonger c\nbreak\nx y\n"},
      {"open last line", "a\tb\nc", "a b\nc"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<io::StringWriter>();
    TabWriter w(out);
    w.Write(c.in);
    // Widths are unknown until the text is complete, so nothing may come out yet.
    EXPECT_EQ(out->out, "");
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(out->out, c.want);
  }
}

TEST(TabWriterTest, AlignsEachFlushOnItsOwn) {
  auto out = std::make_shared<io::StringWriter>();
  TabWriter w(out);
  w.Write("a\tb\n");
  ASSERT_TRUE(w.Flush());
  // Cells already flushed must not affect this line, nor its width theirs.
  w.Write("longer\tc\n");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(out->out, "a b\nlonger c\n");
}

}  // namespace
}  // namespace halyard::util
