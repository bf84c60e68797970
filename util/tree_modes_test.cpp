/*
 * Checks the tree walks on a small real tree that holds a file and a link leading out of it. Each
 * test sets its starting modes, runs one walk and reads the results back with lstat, so that a
 * link is judged by its own status and not by its target's. The file behind the link is the
 * witness: its mode, owner or time changes only if a walk followed the link.
 */
#include "util/tree_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "util/testing/fs.h"

namespace halyard::util {
namespace {

using testing::LstatOrDie;
using testing::Nobody;
using testing::TempDir;
using testing::WriteFile;

mode_t modeOf(const std::string& path) { return LstatOrDie(path).st_mode & 07777; }

class TreeModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp skips the test itself, so without root the tests on modes and times do not
    // run either.
    if (::geteuid() != 0) GTEST_SKIP() << "ownership tests need root";
    WriteFile(tmp_ / "outside", "", 0600);
    WriteFile(tmp_ / "tree/f", "", 0600);
    ASSERT_EQ(::chmod((tmp_ / "tree").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (tmp_ / "tree/link").c_str()), 0);
  }
  TempDir tmp_;
};

TEST_F(TreeModesTest, PermissionFunctionsOnlyAddBits) {
  struct Case {
    const char* name;
    const PermissionFunc* fn;
    mode_t dir, file;
  } cases[] = {
      {"GroupReadable", &GroupReadable, 0750, 0640},
      {"GroupWritable", &GroupWritable, 0770, 0660},
      {"OpenToOwner", &OpenToOwner, 0700, 0600},
      {"OpenToOwnerAndGroupReadable", &OpenToOwnerAndGroupReadable, 0750, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The walk only adds bits, so each round starts from fresh modes: the 0770 left by
    // GroupWritable would fail the 0700 expected of OpenToOwner.
    ASSERT_EQ(::chmod((tmp_ / "tree").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((tmp_ / "tree/f").c_str(), 0600), 0);
    ASSERT_TRUE(ChmodTree(tmp_ / "tree", *c.fn));
    EXPECT_EQ(modeOf(tmp_ / "tree"), c.dir);
    EXPECT_EQ(modeOf(tmp_ / "tree/f"), c.file);
    EXPECT_EQ(modeOf(tmp_ / "outside"), 0600u);
  }
}

TEST_F(TreeModesTest, ChmodTreeDropsSpecialBitsOnlyWhenItChanges) {
  // 02700 lacks the group bits, so it is changed to 0750 and loses set-gid. The file's 04640
  // already has 0040, so it is not touched and keeps set-uid.
  ASSERT_EQ(::chmod((tmp_ / "tree").c_str(), 02700), 0);
  ASSERT_EQ(::chmod((tmp_ / "tree/f").c_str(), 04640), 0);
  ASSERT_TRUE(ChmodTree(tmp_ / "tree", GroupReadable));
  EXPECT_EQ(modeOf(tmp_ / "tree"), 0750u);
  EXPECT_EQ(modeOf(tmp_ / "tree/f"), 04640u);
}

TEST_F(TreeModesTest, ChmodTreeNeverChangesThroughLinks) {
  auto everything = [](const std::string&, FileMode m) { return FileMode((m.bits() & ~FileMode::Perm) | 0755); };
  ASSERT_TRUE(ChmodTree(tmp_ / "tree", everything));
  EXPECT_EQ(modeOf(tmp_ / "tree/f"), 0755u);
  EXPECT_EQ(modeOf(tmp_ / "outside"), 0600u);

  // A missing root fails at the walk's first status call, hence "lstat" in the message.
  Status missing = ChmodTree(tmp_ / "missing", GroupReadable);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lstat " + (tmp_ / "missing") + ": no such file or directory");
}

// Content can write inside the trees these walks change: an entry swapped
// for a link between its examination and its change, or before the walk
// enters it, must not lead the change outside.
TEST_F(TreeModesTest, EntrySwappedForALinkMidWalkIsNeverFollowed) {
  WriteFile(tmp_ / "outdir/secret", "", 0600);
  ASSERT_EQ(::chmod((tmp_ / "outdir").c_str(), 0700), 0);
  // With 0750 the directory already has the 0050 asked for below, so no chmod is tried on it and
  // the swap is met only when the walk opens it.
  WriteFile(tmp_ / "tree/sub/g", "", 0600);
  ASSERT_EQ(::chmod((tmp_ / "tree/sub").c_str(), 0750), 0);
  struct Case {
    std::string swapped, target;
  } cases[] = {
      {tmp_ / "tree/f", tmp_ / "outside"},   // a file about to be changed
      {tmp_ / "tree/sub", tmp_ / "outdir"},  // a directory about to be entered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped);
    // The walk calls this after reading the entry's status and before changing or opening it,
    // which is exactly the moment the swap has to hit.
    auto swapping = [&](const std::string& path, FileMode m) {
      if (path == c.swapped) {
        std::filesystem::rename(path, path + ".moved");
        std::filesystem::create_symlink(c.target, path);
      }
      return FileMode(m.bits() | 0050);
    };
    Status st = ChmodTree(tmp_ / "tree", swapping);
    EXPECT_FALSE(st);
    EXPECT_EQ(modeOf(tmp_ / "outside"), 0600u);
    EXPECT_EQ(modeOf(tmp_ / "outdir"), 0700u);
    EXPECT_EQ(modeOf(tmp_ / "outdir/secret"), 0600u);
    // Removes the link, not its target, and puts the real entry back for the next case.
    std::filesystem::remove(c.swapped);
    std::filesystem::rename(c.swapped + ".moved", c.swapped);
  }
}

TEST_F(TreeModesTest, ChownRChangesLinksThemselves) {
  const auto nobody = Nobody();
  ASSERT_TRUE(ChownR(tmp_ / "tree", nobody.uid, nobody.gid));
  for (const char* p : {"tree", "tree/f", "tree/link"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(LstatOrDie(tmp_ / p).st_uid, nobody.uid);
    EXPECT_EQ(LstatOrDie(tmp_ / p).st_gid, nobody.gid);
  }
  EXPECT_EQ(LstatOrDie(tmp_ / "outside").st_uid, 0u);
}

TEST_F(TreeModesTest, TouchTreeSetsNanosecondTimesOnLinksThemselves) {
  using namespace std::chrono;
  // The two times differ in both seconds and nanoseconds, so swapped arguments would show.
  const system_clock::time_point atime{seconds(1'000'000'000) + nanoseconds(123'456'789)};
  const system_clock::time_point mtime{seconds(1'200'000'000) + nanoseconds(987'654'321)};
  const struct stat before = LstatOrDie(tmp_ / "outside");
  ASSERT_TRUE(TouchTree(tmp_ / "tree", atime, mtime));
  for (const char* p : {"tree", "tree/f", "tree/link"}) {
    SCOPED_TRACE(p);
    const struct stat st = LstatOrDie(tmp_ / p);
    EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123'456'789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'200'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987'654'321);
  }
  EXPECT_EQ(LstatOrDie(tmp_ / "outside").st_mtim.tv_sec, before.st_mtim.tv_sec);
}

}  // namespace
}  // namespace halyard::util
