/*
 * Checks the id lookups, the ownership calls and the mode-bit rule against the accounts of the
 * running system and files in a temporary directory. The tests expect root, nobody and nogroup to
 * exist, with nogroup as nobody's primary group, and the made-up names to be absent. Changing
 * ownership is tested only as root. The mode-bit test needs neither accounts nor files, as it
 * fills in the status record and the ids itself.
 */
#include "util/ownership.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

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
  // Giving a file to another user takes root's rights, so an ordinary run skips this test instead
  // of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  WriteFile(tmp / "target", "");
  // A relative target is resolved from the link's own directory, so it reaches the file written
  // above.
  ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  ASSERT_TRUE(Lchown(tmp / "link", "nobody", "nogroup"));
  EXPECT_EQ(LstatOrDie(tmp / "link").st_uid, Nobody().uid);
  // This root process created the file, so uid 0 shows that the change stopped at the link.
  EXPECT_EQ(LstatOrDie(tmp / "target").st_uid, 0u);

  auto owner = GetFileOwnership(tmp / "link");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, (FileOwnership{Nobody().uid, Nobody().gid}));

  // The user is known and the group is not: the error is the lookup's own, without an lchown
  // prefix.
  Status unknown = Lchown(tmp / "target", "root", "halyard-no-such-group");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "group: unknown group halyard-no-such-group");
  // Both names resolve here, so the failure comes from the system call and carries the path.
  Status missing = Lchown(tmp / "missing", "root", "root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lchown " + (tmp / "missing") + ": no such file or directory");
}

TEST(OwnershipTest, OwnershipNeedsAStatusRecord) {
  TempDir tmp;
  auto missing = GetFileOwnership(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lstat " + (tmp / "missing") + ": no such file or directory");

  // A default FileInfo has no record, and the int stored below is a record of the wrong type. Each
  // must give its own error and not an owner of 0, which would read as root.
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
  // The lookup's message is kept after the prefix, so the error tells both which argument was
  // wrong and why.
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


// One class decides, as in the kernel: an owner or a member the bits deny
// is not let in by a wider class's bits.
TEST(OwnershipTest, ModeLetsReadLooksAtTheAccountsClassOnly) {
  struct Case {
    std::string name;
    mode_t mode;
    AccountIds account;
    bool want;
  };
  // The file has uid 10 and gid 20 in each row. In the second row account 10 is the owner and mode
  // 0040 lacks the owner's bit, so the answer is false although gid 20 matches. The row with an
  // empty group list is let in by the primary gid alone.
  const std::vector<Case> cases = {
      {"owner, owner's bit", 0400, {10, 30, {30}}, true},
      {"owner, only the group's bit", 0040, {10, 20, {20}}, false},
      {"the file's group as another group", 0040, {11, 30, {30, 20}}, true},
      {"the file's group as primary only", 0040, {11, 20, {}}, true},
      {"member, only the others' bit", 0004, {11, 20, {20}}, false},
      {"others, others' bit", 0004, {11, 30, {30}}, true},
      {"others, owner's and group's bits", 0640, {11, 30, {30}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    st.st_uid = 10;
    st.st_gid = 20;
    st.st_mode = S_IFREG | c.mode;
    EXPECT_EQ(ModeLetsRead(st, c.account), c.want);
  }
}

TEST(OwnershipTest, AccountIdsListEveryGroup) {
  auto nobody = LookupAccountIds("nobody");
  ASSERT_TRUE(nobody) << nobody.error().Message();
  EXPECT_EQ(nobody->uid, 65534u);
  // The primary gid must appear in the list itself, so that code searching only groups still finds
  // it.
  EXPECT_NE(std::find(nobody->groups.begin(), nobody->groups.end(), nobody->gid), nobody->groups.end());
  auto missing = LookupAccountIds("no-such-account-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "user: unknown user no-such-account-here");
}
}  // namespace
}  // namespace halyard::util
