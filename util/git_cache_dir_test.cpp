#include "util/git_cache_dir.h"

#include <gtest/gtest.h>

namespace halyard::util {
namespace {

TEST(GitCacheDirTest, RepositoriesLandUnderTheCacheAndHostileHostsAreRefused) {
  struct Case {
    const char* url;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://h:8443/team/sub/repo.git", "/d/git/h/team-sub-repo.git"},
      {"https://h/a/../b", "/d/git/h/a---b"},
      {"https://h", "/d/git/h"},
      {"https://h/.", "/d/git/h"},
      {"https://../apps", nullptr},
      {"https://../x", nullptr},
      {"https://%2e%2e/x", nullptr},
      {"https://./x", nullptr},
      {"https://a%2Fb/x", nullptr},
      {"https://a%5Cb/x", nullptr},
      {"file:///etc/passwd", nullptr},
      {"https://h/%zz", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto dir = GitRepositoryCacheDir("/d/git", c.url);
    if (c.want == nullptr) {
      EXPECT_FALSE(dir.has_value()) << *dir;
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error().Message();
      EXPECT_EQ(*dir, c.want);
    }
  }
  auto refused = GitRepositoryCacheDir("/d/git", "https://../apps");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid repository host \"..\"");
}

}  // namespace
}  // namespace halyard::util
