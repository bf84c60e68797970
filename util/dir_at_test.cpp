/*
 * Exercises descriptor-based opening, walking and removal on real temporary trees. Each link
 * points to a directory outside the tree under test, and files there show whether an operation
 * strayed through it. The swap test changes the tree from inside the visitor, which places each
 * change at an exact point between listing, opening and removal.
 */
#include "util/dir_at.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/testing/fs.h"

namespace halyard::util {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

bool Exists(const std::string& path) {
  // Uses lstat so that a dangling link still counts as existing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(OpenDirBeneath, RefusesLinksAndFilesOnTheWay) {
  TempDir tmp;
  fs::create_directories(tmp / "root/a/b");
  fs::create_directories(tmp / "outside/b");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "root/link").c_str()), 0);
  WriteFile(tmp / "root/file", "x");
  struct Case {
    std::string rel;
    int err;  // 0: opens
  } cases[] = {
      {"", 0}, {"a/b", 0}, {"a//b/", 0}, {"link/b", ENOTDIR}, {"link", ENOTDIR}, {"file", ENOTDIR},
      {"gone", ENOENT}, {"a/../a", EINVAL},
  };
  // "link" fails just as "link/b" does: the last element is held to the same rule as those before
  // it. "a/../a" is refused although it would resolve inside the root.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto fd = OpenDirBeneath(tmp / "root", c.rel);
    if (c.err == 0) {
      EXPECT_TRUE(fd);
    } else {
      ASSERT_FALSE(fd);
      EXPECT_EQ(ErrnoOf(fd.error()), c.err);
    }
  }
}

// A directory swapped for a link to an outside directory after its parent
// was listed is not entered, and a removal through a descriptor taken
// before a swap stays in the moved directory.
TEST(WalkDirsAt, SwappedDirectoriesRedirectNothingOutside) {
  TempDir tmp;
  const std::string root = tmp / "root";
  WriteFile(root + "/a/victim", "in a");
  WriteFile(root + "/b/victim", "in b");
  WriteFile(tmp / "outside/victim", "outside");
  std::vector<std::string> visited;
  // Accepts every entry, so only the walk's own checks can keep it out of the swapped b.
  auto enter = [](const DirAt&, const EntryAt&) { return true; };
  auto visit = [&](const DirAt& dir) -> Status {
    visited.push_back(dir.path);
    if (dir.path == root) {
      // Listed, not yet entered: b becomes a link.
      fs::remove_all(root + "/b");
      // The root's listing still records b as a directory, so the walk tries to open it and must
      // be stopped by the link itself.
      EXPECT_EQ(::symlink((tmp / "outside").c_str(), (root + "/b").c_str()), 0);
      return Ok();
    }
    // Entered: a moves away and a link takes its place before the removal.
    fs::rename(root + "/a", tmp / "moved");
    EXPECT_EQ(::symlink((tmp / "outside").c_str(), (root + "/a").c_str()), 0);
    // dir.fd still refers to the directory now named "moved", so its victim goes, while a lookup
    // through root/a would reach the one outside.
    EXPECT_EQ(::unlinkat(dir.fd, "victim", 0), 0);
    return Ok();
  };
  ASSERT_TRUE(WalkDirsAt(root, "", enter, visit));
  // b is missing from the list and the walk still succeeds: a swapped directory is passed over,
  // not reported.
  EXPECT_EQ(visited, (std::vector<std::string>{root, root + "/a"}));
  EXPECT_TRUE(Exists(tmp / "outside/victim"));
  EXPECT_FALSE(Exists(tmp / "moved/victim"));
}

TEST(WalkDirsAt, EntersWhatThePredicateAllowsInNameOrder) {
  TempDir tmp;
  for (const char* f : {"r/z/f", "r/a/f", "r/_skip/f", "r/a/c/f"}) WriteFile(tmp / f, "x");
  std::vector<std::string> visited;
  // "_skip" sorts before "a", so refusing it also shows that the walk goes on to later siblings.
  auto enter = [](const DirAt&, const EntryAt& e) { return e.name[0] != '_'; };
  auto visit = [&](const DirAt& dir) -> Status {
    // Cuts the temporary prefix, which leaves "/r/a" for the directory r/a.
    visited.push_back(dir.path.substr(tmp.path().size()));
    return Ok();
  };
  ASSERT_TRUE(WalkDirsAt(tmp.path(), "r", enter, visit));
  // "/r/a/c" comes before "/r/z" because a subtree is finished before the next sibling starts.
  EXPECT_EQ(visited, (std::vector<std::string>{"/r", "/r/a", "/r/a/c", "/r/z"}));
}

TEST(RemoveAllAt, RemovesBeneathTheDescriptorWithoutFollowingLinks) {
  TempDir tmp;
  WriteFile(tmp / "d/tree/sub/f", "x");
  WriteFile(tmp / "outside/keep", "x");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "d/tree/sub/link").c_str()), 0);
  auto fd = OpenDirBeneath(tmp / "d", "");
  ASSERT_TRUE(fd);
  ASSERT_TRUE(RemoveAllAt(fd->get(), "tree", tmp / "d/tree"));
  EXPECT_FALSE(Exists(tmp / "d/tree"));
  EXPECT_TRUE(Exists(tmp / "outside/keep"));
  // Removing a name that is already gone succeeds, so a removal can be repeated.
  EXPECT_TRUE(RemoveAllAt(fd->get(), "tree", tmp / "d/tree"));
  // ".." would reach the parent of the open directory, so it is refused before anything is
  // touched.
  EXPECT_FALSE(RemoveAllAt(fd->get(), "..", tmp / "d/.."));
}

}  // namespace
}  // namespace halyard::util
