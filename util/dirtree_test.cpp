#include "util/dirtree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "util/context.h"
#include "util/testing/fs.h"

namespace halyard::util {
namespace {

using testing::LstatOrDie;
using testing::Nobody;
using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;
using testing::WriteFile;

class DirTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "ownership tests need root";
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  TempDir tmp_;
  mode_t old_umask_ = 022;
};

std::string readLink(const std::string& path) { return std::filesystem::read_symlink(path).string(); }

TEST_F(DirTreeTest, CopyTreeMirrorsOwnersModesAndLinks) {
  const auto nobody = Nobody();
  const std::string src = tmp_ / "src";
  ASSERT_EQ(::mkdir(src.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(src.c_str(), 02750), 0);
  ASSERT_EQ(::chown(src.c_str(), nobody.uid, nobody.gid), 0);
  WriteFile(src + "/a.txt", "alpha", 0640);
  ASSERT_EQ(::chown((src + "/a.txt").c_str(), nobody.uid, 0), 0);
  WriteFile(src + "/sub/b.txt", "beta", 0604);
  ASSERT_EQ(::symlink("../outside", (src + "/sub/link").c_str()), 0);
  ASSERT_EQ(::lchown((src + "/sub/link").c_str(), nobody.uid, nobody.gid), 0);

  const std::string dst = tmp_ / "dst";
  ASSERT_TRUE(CopyTree(src, dst));

  struct stat st = LstatOrDie(dst);
  EXPECT_EQ(st.st_mode & 07777, 02750u);
  EXPECT_EQ(st.st_uid, nobody.uid);
  EXPECT_EQ(st.st_gid, nobody.gid);
  st = LstatOrDie(dst + "/a.txt");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, nobody.uid);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(ReadFile(dst + "/a.txt"), "alpha");
  EXPECT_EQ(LstatOrDie(dst + "/sub/b.txt").st_mode & 07777, 0604u);
  EXPECT_EQ(ReadFile(dst + "/sub/b.txt"), "beta");
  st = LstatOrDie(dst + "/sub/link");
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readLink(dst + "/sub/link"), "../outside");
  EXPECT_EQ(st.st_uid, nobody.uid);
}

TEST_F(DirTreeTest, CopyTreeMergesIntoExistingDirectory) {
  WriteFile(tmp_ / "src/same.txt", "new");
  WriteFile(tmp_ / "dst/same.txt", "much longer old content");
  WriteFile(tmp_ / "dst/extra.txt", "kept");
  ASSERT_TRUE(CopyTree(tmp_ / "src", tmp_ / "dst"));
  EXPECT_EQ(ReadFile(tmp_ / "dst/same.txt"), "new");
  EXPECT_EQ(ReadFile(tmp_ / "dst/extra.txt"), "kept");
}

TEST_F(DirTreeTest, CopyTreeFailsOnExistingLink) {
  ASSERT_EQ(::mkdir((tmp_ / "src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp_ / "dst").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target", (tmp_ / "src/l").c_str()), 0);
  ASSERT_EQ(::symlink("other", (tmp_ / "dst/l").c_str()), 0);
  Status s = CopyTree(tmp_ / "src", tmp_ / "dst");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unable to link " + (tmp_ / "src/l") + " to " + (tmp_ / "dst/l") +
                                     ": symlink target " + (tmp_ / "dst/l") + ": file exists");
}

TEST_F(DirTreeTest, CopyTreeRefusesNamedPipeAfterEarlierEntries) {
  WriteFile(tmp_ / "src/a.txt", "a");
  ASSERT_EQ(::mkfifo((tmp_ / "src/p").c_str(), 0644), 0);
  WriteFile(tmp_ / "src/z.txt", "z");
  Status s = CopyTree(tmp_ / "src", tmp_ / "dst");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "cannot copy " + (tmp_ / "src/p") + " with type prw-r--r--");
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "dst/a.txt"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "dst/z.txt"));
}

TEST_F(DirTreeTest, CopyTreeOfSingleLinkCopiesTextAndOwner) {
  const auto nobody = Nobody();
  ASSERT_EQ(::symlink("/nowhere/at/all", (tmp_ / "l").c_str()), 0);
  ASSERT_EQ(::lchown((tmp_ / "l").c_str(), nobody.uid, nobody.gid), 0);
  ASSERT_TRUE(CopyTree(tmp_ / "l", tmp_ / "copy"));
  EXPECT_EQ(readLink(tmp_ / "copy"), "/nowhere/at/all");
  EXPECT_EQ(LstatOrDie(tmp_ / "copy").st_uid, nobody.uid);
}

TEST_F(DirTreeTest, CopyTreeReportsShortCopy) {
  // The kernel reports size 0 for /proc files that have contents.
  Status s = CopyTree("/proc/version", tmp_ / "version");
  ASSERT_FALSE(s);
  const auto copied = std::filesystem::file_size(tmp_ / "version");
  EXPECT_EQ(s.error().Message(), "unable to fully copy /proc/version to " + (tmp_ / "version") + ": " +
                                     std::to_string(copied) + "/0 copied");
}

TEST_F(DirTreeTest, CopyTreeAsUnprivilegedUser) {
  const auto nobody = Nobody();
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  // A read-only directory is read-only in the copy before its children
  // arrive, so an ordinary user cannot fill it.
  WriteFile(tmp_ / "ro/child.txt", "x");
  ASSERT_EQ(::chmod((tmp_ / "ro").c_str(), 0555), 0);
  for (const char* p : {"ro", "ro/child.txt"}) ASSERT_EQ(::chown((tmp_ / p).c_str(), nobody.uid, nobody.gid), 0);
  // A root-owned file cannot be given to root by nobody.
  WriteFile(tmp_ / "rootfile", "r");
  ASSERT_EQ(::mkdir((tmp_ / "out").c_str(), 0755), 0);
  ASSERT_EQ(::chown((tmp_ / "out").c_str(), nobody.uid, nobody.gid), 0);

  const std::string got = RunInChild([&]() -> std::string {
    if (auto e = testing::DropToNobody(); !e.empty()) return e;
    std::string report;
    Status ro = CopyTree(tmp_ / "ro", tmp_ / "out/ro");
    report += (ro ? "ok" : ro.error().Message()) + "\n";
    struct stat st {};
    ::lstat((tmp_ / "out/ro").c_str(), &st);
    report += std::to_string(st.st_mode & 0777) + "\n";
    Status owned = CopyTree(tmp_ / "rootfile", tmp_ / "out/rootfile");
    report += owned ? "ok" : owned.error().Message();
    return report;
  });
  EXPECT_EQ(got, "open " + (tmp_ / "out/ro/child.txt") + ": permission denied\n" + std::to_string(0555) +
                     "\nunable to mirror ownership of " + (tmp_ / "rootfile") + " to " + (tmp_ / "out/rootfile") +
                     ": chown " + (tmp_ / "out/rootfile") + ": operation not permitted");
}

TEST_F(DirTreeTest, CopyFileFollowsLinksAndKeepsExistingTargetMode) {
  WriteFile(tmp_ / "real.txt", "contents", 0640);
  ASSERT_EQ(::symlink("real.txt", (tmp_ / "link").c_str()), 0);
  ASSERT_TRUE(CopyFile(tmp_ / "link", tmp_ / "new.txt"));
  EXPECT_EQ(ReadFile(tmp_ / "new.txt"), "contents");
  EXPECT_EQ(LstatOrDie(tmp_ / "new.txt").st_mode & 07777, 0640u);

  WriteFile(tmp_ / "existing.txt", "old old old", 0600);
  ASSERT_TRUE(CopyFile(tmp_ / "real.txt", tmp_ / "existing.txt"));
  EXPECT_EQ(ReadFile(tmp_ / "existing.txt"), "contents");
  EXPECT_EQ(LstatOrDie(tmp_ / "existing.txt").st_mode & 07777, 0600u);
}

TEST_F(DirTreeTest, CopyFileFailures) {
  ASSERT_EQ(::mkdir((tmp_ / "dir").c_str(), 0755), 0);
  Status dir = CopyFile(tmp_ / "dir", tmp_ / "t");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "unable to copy " + (tmp_ / "dir") + " to " + (tmp_ / "t") + ": not a regular file");

  Status missing = CopyFile(tmp_ / "missing", tmp_ / "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "unable to copy " + (tmp_ / "missing") + " to " + (tmp_ / "t") + ": stat " +
                                           (tmp_ / "missing") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// Records "path" or "path!" (reported with an error) in walk order.
struct Recorder {
  std::vector<std::string> seen;
  std::string root;
  WalkFunc Func(std::function<Status(const std::string&)> answer = nullptr) {
    return [this, answer](const std::string& path, const FileInfo*, const Error* err) -> Status {
      std::string rel = path.size() > root.size() ? path.substr(root.size() + 1) : ".";
      seen.push_back(rel + (err != nullptr ? "!" : ""));
      return answer ? answer(rel) : Ok();
    };
  }
};

class WalkTest : public DirTreeTest {
 protected:
  void SetUp() override {
    DirTreeTest::SetUp();
    for (const char* f : {"a/x", "a/y", "b/c/z", "b/w", "m"}) WriteFile(tmp_ / f, "");
    rec_.root = tmp_.path();
  }
  Recorder rec_;
};

TEST_F(WalkTest, PostorderReportsChildrenBeforeDirectories) {
  auto always = [](const std::string&, const FileInfo&, const Error*) -> Status { return Ok(); };
  ASSERT_TRUE(WalkPostorder(Context::Background(), tmp_.path(), always, rec_.Func()));
  EXPECT_EQ(rec_.seen, (std::vector<std::string>{"a/x", "a/y", "a", "b/c/z", "b/c", "b/w", "b", "m", "."}));
}

TEST_F(WalkTest, PostorderSkipResults) {
  auto always = [](const std::string&, const FileInfo&, const Error*) -> Status { return Ok(); };
  // Skip from a file drops the rest of its directory and the directory
  // itself; skip from a directory is ignored by its parent.
  ASSERT_TRUE(WalkPostorder(Context::Background(), tmp_.path(), always, rec_.Func([](const std::string& rel) -> Status {
    if (rel == "a/x" || rel == "b/c") return Unexpected(ErrSkipDir);
    return Ok();
  })));
  EXPECT_EQ(rec_.seen, (std::vector<std::string>{"a/x", "b/c/z", "b/c", "b/w", "b", "m", "."}));
}

TEST_F(WalkTest, PostorderReportsDeclinedDirectoryWithoutContents) {
  auto notB = [this](const std::string& path, const FileInfo&, const Error*) -> Status {
    return path == tmp_ / "b" ? Unexpected(errors::New("no")) : Ok();
  };
  ASSERT_TRUE(WalkPostorder(Context::Background(), tmp_.path(), notB, rec_.Func()));
  EXPECT_EQ(rec_.seen, (std::vector<std::string>{"a/x", "a/y", "a", "b", "m", "."}));
}

TEST_F(WalkTest, PostorderStopsWhenContextIsDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto always = [](const std::string&, const FileInfo&, const Error*) -> Status { return Ok(); };
  Status s = WalkPostorder(ctx, tmp_.path(), always, rec_.Func([&](const std::string& rel) -> Status {
    if (rel == "a/x") cancel();
    return Ok();
  }));
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrCanceled));
  EXPECT_EQ(rec_.seen, (std::vector<std::string>{"a/x"}));
}

TEST_F(WalkTest, PostorderReportsMissingRoot) {
  Status s = WalkPostorder(
      Context::Background(), tmp_ / "missing", [](auto&&...) -> Status { return Ok(); },
      rec_.Func([](const std::string&) -> Status { return Unexpected(errors::New("stop")); }));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "stop");
  EXPECT_EQ(rec_.seen, (std::vector<std::string>{"missing!"}));
}

TEST_F(WalkTest, DepthLimitsDescentBySlashes) {
  struct Case {
    std::string root_suffix;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"", 0, {"."}},
      {"", 1, {"a", "b", "m", "."}},
      {"", 2, {"a/x", "a/y", "a", "b/c", "b/w", "b", "m", "."}},
      // A trailing '/' counts as one more level.
      {"/", 1, {"a/x", "a/y", "a", "b/c", "b/w", "b", "m", "."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root_suffix + std::to_string(c.n));
    Recorder rec;
    rec.root = tmp_.path();
    ASSERT_TRUE(WalkDepth(Context::Background(), tmp_.path() + c.root_suffix, c.n, rec.Func()));
    // The root with a trailing '/' is reported as given.
    if (!rec.seen.empty() && rec.seen.back() == "") rec.seen.back() = ".";
    EXPECT_EQ(rec.seen, c.want);
  }
}

TEST_F(WalkTest, DepthFromFileSystemRoot) {
  // In a chroot of the fixture, "/" holds a, b and m.
  const std::string got = RunInChild([&]() -> std::string {
    if (::chroot(tmp_.path().c_str()) != 0 || ::chdir("/") != 0) return "chroot failed";
    std::string seen;
    Status s = WalkDepth(Context::Background(), "/", 1, [&](const std::string& p, const FileInfo*, const Error*) {
      seen += p + " ";
      return Status(Ok());
    });
    return s ? seen : s.error().Message();
  });
  EXPECT_EQ(got, "/a/x /a/y /a /b/c /b/w /b /m / ");
}

TEST_F(DirTreeTest, MkdirAllOwnsOnlyWhatItCreates) {
  const auto nobody = Nobody();
  ASSERT_EQ(::mkdir((tmp_ / "a").c_str(), 0711), 0);
  // The sticky bit reaches the system with the permission bits.
  ASSERT_TRUE(MkdirAll(tmp_ / "a/b/c", FileMode(FileMode::Sticky | 0750), "nobody", "nogroup"));
  struct stat a = LstatOrDie(tmp_ / "a");
  EXPECT_EQ(a.st_uid, 0u);
  EXPECT_EQ(a.st_mode & 07777, 0711u);
  for (const char* p : {"a/b", "a/b/c"}) {
    SCOPED_TRACE(p);
    struct stat st = LstatOrDie(tmp_ / p);
    EXPECT_EQ(st.st_uid, nobody.uid);
    EXPECT_EQ(st.st_gid, nobody.gid);
    EXPECT_EQ(st.st_mode & 07777, 01750u);
  }
  EXPECT_TRUE(MkdirAll(tmp_ / "a/b/c", 0700, "root", "root"));
  EXPECT_EQ(LstatOrDie(tmp_ / "a/b/c").st_uid, nobody.uid);
}

TEST_F(DirTreeTest, MkdirAllOverFiles) {
  WriteFile(tmp_ / "f", "");
  Status self = MkdirAll(tmp_ / "f", 0755, "root", "root");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Message(), "mkdir " + (tmp_ / "f") + ": not a directory");
  Status below = MkdirAll(tmp_ / "f/x/y", 0755, "root", "root");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().Message(), "stat " + (tmp_ / "f/x/y") + ": not a directory");
}

TEST_F(DirTreeTest, MkdirKeepsDirectoryWhenOwnerChangeFails) {
  Status exists = Mkdir(tmp_.path(), 0755, "root", "root");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().Message(), "mkdir " + tmp_.path() + ": file exists");

  Status unknown = Mkdir(tmp_ / "u", 0755, "halyard-no-such-user", "root");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "user: unknown user halyard-no-such-user");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "u"));

  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0777), 0);
  const std::string got = RunInChild([&]() -> std::string {
    if (auto e = testing::DropToNobody(); !e.empty()) return e;
    Status s = Mkdir(tmp_ / "n", 0755, "root", "root");
    return s ? "ok" : s.error().Message();
  });
  EXPECT_EQ(got, "lchown " + (tmp_ / "n") + ": operation not permitted");
  EXPECT_EQ(LstatOrDie(tmp_ / "n").st_uid, Nobody().uid);
}

TEST_F(DirTreeTest, RemoveAllRefusesRootAndEmptyPath) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "refusing to unlink empty path"},   {"/", "refusing to unlink path '/'"},
      {"//", "refusing to unlink path '/'"},   {"/.", "refusing to unlink path '/'"},
      {"/../", "refusing to unlink path '/'"}, {tmp_.path() + "/../../../..", "refusing to unlink path '/'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Status s = RemoveAll(c.path);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
  EXPECT_TRUE(std::filesystem::exists(tmp_.path()));
}

TEST_F(DirTreeTest, RemoveAllRefusesPathsNamingAParent) {
  WriteFile(tmp_ / "d/sub/f", "");
  for (const std::string& p : {tmp_ / "d/sub/..", tmp_ / "d/.", tmp_ / "d/sub/../"}) {
    SCOPED_TRACE(p);
    Status s = RemoveAll(p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "RemoveAll " + p + ": invalid argument");
  }
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "d/sub/f"));
}

TEST_F(DirTreeTest, RemoveAllRemovesTreeButNotLinkTargets) {
  WriteFile(tmp_ / "outside/keep.txt", "keep");
  WriteFile(tmp_ / "tree/a/b/f", "");
  ASSERT_EQ(::chmod((tmp_ / "tree/a/b").c_str(), 0500), 0);
  ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), (tmp_ / "tree/a/link").c_str()), 0);
  ASSERT_TRUE(RemoveAll(tmp_ / "tree/"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "tree"));
  EXPECT_EQ(ReadFile(tmp_ / "outside/keep.txt"), "keep");
  EXPECT_TRUE(RemoveAll(tmp_ / "tree"));
  EXPECT_TRUE(RemoveAll(tmp_ / "no/such/parent"));
}

TEST_F(DirTreeTest, CreateEmptyFileCreatesOrTruncates) {
  ASSERT_TRUE(CreateEmptyFile(tmp_ / "new"));
  EXPECT_EQ(LstatOrDie(tmp_ / "new").st_mode & 07777, 0644u);
  WriteFile(tmp_ / "old", "data", 0600);
  ASSERT_TRUE(CreateEmptyFile(tmp_ / "old"));
  EXPECT_EQ(LstatOrDie(tmp_ / "old").st_size, 0);
  Status s = CreateEmptyFile(tmp_ / "no/dir/f");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "open " + (tmp_ / "no/dir/f") + ": no such file or directory");
}

TEST_F(DirTreeTest, FileExistsFollowsLinks) {
  WriteFile(tmp_ / "f", "");
  ASSERT_EQ(::symlink("missing", (tmp_ / "dangling").c_str()), 0);
  EXPECT_EQ(FileExists(tmp_ / "f"), true);
  EXPECT_EQ(FileExists(tmp_ / "missing"), false);
  EXPECT_EQ(FileExists(tmp_ / "dangling"), false);
  auto below_file = FileExists(tmp_ / "f/x");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().Message(), "stat " + (tmp_ / "f/x") + ": not a directory");
}

}  // namespace
}  // namespace halyard::util
