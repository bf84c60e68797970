/*
 * Checks that repository URLs map to fixed, distinct directories and that unusable hosts are
 * refused, using path computation alone, with no directory created.
 */
#include "util/git_cache_dir.h"

#include <gtest/gtest.h>

namespace halyard::util {
namespace {

// The digests are written out on purpose: a change to how URLs are normalised would move existing
// clones, and these rows would show it. H and h share a host directory, while http and https
// differ in the digest. Escaped hosts such as %2e%2e and a%2Fb must be judged after decoding; the
// file URL fails for its empty host.
TEST(GitCacheDirTest, EachRepositoryURLGetsItsOwnCloneAndHostileHostsAreRefused) {
  struct Case {
    const char* url;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://h:8443/team/sub/repo.git", "/d/git/h/377ffccc5c561962c76fc998cc23d9c69763852ee858fd0a7479ca8e5dbca60b"},
      {"https://H/org/repo-x", "/d/git/h/c8b48db4d444137a3552275a63d77123a819cca5444b886de51058398490bb95"},
      {"https://h/org-repo/x", "/d/git/h/5b21e93e0a35d848f84f03c3cb19f064a2b6837e5e4bd4794dc7d364280a54d8"},
      {"http://h/org/repo-x", "/d/git/h/0c75af3339e6ca5eb564df2e8b8e7ce50cfb1d7f5465c4de806865ed3bf4aa9b"},
      {"https://h", "/d/git/h/ecffbe29a2ad0967a2ce50771d65925bc798dfdb80adc2a4085bff9ede606420"},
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
  // The table checks only that a host is refused; this pins the message.
  auto refused = GitRepositoryCacheDir("/d/git", "https://../apps");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid repository host \"..\"");
}

}  // namespace
}  // namespace halyard::util
