/*
 * Table-driven checks of the three command-line helpers, working on literal input without starting
 * any process. Each row runs under SCOPED_TRACE, so a failure names the row it came from.
 */
#include "job/common_proc/commands.h"

#include <gtest/gtest.h>

namespace halyard::job::common_proc {
namespace {

// A single character outside the plain set is enough to quote the whole word: the "=" in k=v, the
// ":" in h:p or the non-ASCII bytes of the accented letter. An empty list gives empty text, while
// a list holding one empty word gives ''.
TEST(UnparseCommand, PlainWordsStayOthersAreSingleQuoted) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{""}, "''"},
      {{"/usr/bin/sup", "--log-level", "v1.2_x"}, "/usr/bin/sup --log-level v1.2_x"},
      {{"a b", "k=v", "h:p"}, "'a b' 'k=v' 'h:p'"},
      {{"it's"}, "'it'\\''s'"},
      {{"caf\xc3\xa9"}, "'caf\xc3\xa9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(UnparseCommand(c.args), c.want);
  }
}

// An empty err marks a row that must succeed. Blank input yields no words and passes, but a quoted
// empty first word is a word and is refused. "$SUP" stays literal because nothing is expanded, so
// it does not count as absolute.
TEST(ParseSupervisorArguments, AbsoluteFirstWordRequired) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"", {}, ""},
      {"   ", {}, ""},
      {"/usr/bin/sup -a -b", {"/usr/bin/sup", "-a", "-b"}, ""},
      {"'/opt/my sup' x", {"/opt/my sup", "x"}, ""},
      {"sup -a", {}, "supervisor command 'sup' is not an absolute path"},
      {"$SUP -a", {}, "supervisor command '$SUP' is not an absolute path"},
      {"'' /bin/x", {}, "supervisor command '' is not an absolute path"},
      {"'/bin/x", {}, "invalid command line: unterminated single-quoted string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseSupervisorArguments(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(MountsToSandboxArgs, FlagsPerMountAndPathsWithColonsRefused) {
  using launcher::ManagerType;
  auto got = MountsToSandboxArgs({launcher::NewMount(launcher::NewMountSourceHost("/data/apps/1"), "/app",
                                                     ManagerType::kApplication),
                                  launcher::NewMountHostReadOnly("/srv/r", "/opt/r", ManagerType::kApplication)});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"-M", "/data/apps/1:/app", "-M", "/srv/r:/opt/r:ro"}));
  EXPECT_EQ(MountsToSandboxArgs({})->size(), 0u);

  // One pair has the colon in the source, the other a line break in the destination, so both paths
  // are shown to be checked.
  for (auto [src, dst] : {std::pair{"/data/a:b", "/app"}, std::pair{"/data/a", "/app\n-M /etc"}}) {
    auto bad = MountsToSandboxArgs({launcher::NewMountHostReadOnly(src, dst, ManagerType::kApplication)});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("a sandbox mount path cannot hold ':' or a line break"), std::string::npos);
  }
}

}  // namespace
}  // namespace halyard::job::common_proc
