#include "util/ownership.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "util/testing/fs.h"

namespace halyard::util {
namespace {

using testing::LstatOrDie;
using testing::Nobody;
using testing::TempDir;
using testing::WriteFile;

TEST(OwnershipTest, NamesResolveToIds) {
  EXPECT_EQ(GetUsernameId("root"), 0);
  EXPECT_EQ(GetUsernameId("nobody"), static_cast<int>(Nobody().uid));
  EXPECT_EQ(GetGroupnameId("root"), 0);
  auto user = GetUsernameId("halyard-no-such-user");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(), "user: unknown user halyard-no-such-user");
  auto group = GetGroupnameId("halyard-no-such-group");
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().Message(), "group: unknown group halyard-no-such-group");
}

TEST(OwnershipTest, LchownChangesLinkNotTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  WriteFile(tmp / "target", "");
  ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  ASSERT_TRUE(Lchown(tmp / "link", "nobody", "nogroup"));
  EXPECT_EQ(LstatOrDie(tmp / "link").st_uid, Nobody().uid);
  EXPECT_EQ(LstatOrDie(tmp / "target").st_uid, 0u);

  auto owner = GetFileOwnership(tmp / "link");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, (FileOwnership{Nobody().uid, Nobody().gid}));

  Status unknown = Lchown(tmp / "target", "root", "halyard-no-such-group");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "group: unknown group halyard-no-such-group");
  Status missing = Lchown(tmp / "missing", "root", "root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lchown " + (tmp / "missing") + ": no such file or directory");
}

TEST(OwnershipTest, OwnershipNeedsAStatusRecord) {
  TempDir tmp;
  auto missing = GetFileOwnership(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lstat " + (tmp / "missing") + ": no such file or directory");

  FileInfo bare;
  auto none = GetInfoOwnership(bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "System information not available");
  bare.sys = 42;
  auto other = GetInfoOwnership(bare);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "System information has unexpected type");
}

TEST(OwnershipTest, GroupMembership) {
  struct Case {
    std::string user, group;
    bool want;
  } cases[] = {
      {"nobody", "nogroup", true},  // primary group
      {"root", "root", true},
      {"root", "nogroup", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.group);
    EXPECT_EQ(CheckGroupMembership(c.user, c.group), c.want);
  }
  auto user = CheckGroupMembership("halyard-no-such-user", "root");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(),
            "Cannot lookup halyard-no-such-user; user does not reference a valid Unix account: "
            "user: unknown user halyard-no-such-user");
  auto group = CheckGroupMembership("root", "halyard-no-such-group");
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().Message(),
            "Cannot lookup halyard-no-such-group; group does not reference a valid Unix group: "
            "group: unknown group halyard-no-such-group");
}

}  // namespace
}  // namespace halyard::util
