/*
 * Checks the lexical path functions against fixed expected strings, without touching the file
 * system.
 */
#include "util/filepath.h"

#include <gtest/gtest.h>

namespace halyard::util {
namespace {

// The cases cover ".." dropped at the root, ".." kept once a relative path has nothing left to
// remove, and inputs that shrink to "." or "/".
TEST(FilePathTest, CleanResolvesDotsAndSlashes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/.", "/"},
      {"/../", "/"},
      {"/../x", "/x"},
      {"a/../b", "b"},
      {"a/../../x", "../x"},
      {"../../a", "../../a"},
      {"a/b/../..", "."},
      {"/t//etc/./passwd", "/t/etc/passwd"},
      {"abc/", "abc"},
      {"./a/./b/", "a/b"},
      {"/a/b/c/../../..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// JoinPath resolves ".." across the join, so "/t" with "../x" gives "/x".
TEST(FilePathTest, JoinBaseAndDir) {
  EXPECT_EQ(JoinPath("/t", "/etc/passwd"), "/t/etc/passwd");
  EXPECT_EQ(JoinPath("/t", "../x"), "/x");
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(BasePath("/a/b/"), "b");
  EXPECT_EQ(BasePath("///"), "/");
  EXPECT_EQ(BasePath(""), ".");
  EXPECT_EQ(DirPath("/a/b"), "/a");
  EXPECT_EQ(DirPath("/a"), "/");
  EXPECT_EQ(DirPath("a"), ".");
}

}  // namespace
}  // namespace halyard::util
