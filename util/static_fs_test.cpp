/*
 * Checks the directory file systems and the two layers over them against real files in a temporary
 * directory. Results are judged through the opened files: Stat for times, sizes and kinds, Read,
 * Seek and Readdir for contents. The layer that refuses directories without an index runs over a
 * recording wrapper, so its tests also see which names reach the file system below and in what
 * order. The confinement test puts its secret beside the root, not in it, and repeats its checks
 * for the plain and the held root.
 */
#include "util/static_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "util/testing/fs.h"

namespace halyard::util {
namespace {

using std::chrono::system_clock;
using testing::TempDir;
using testing::WriteFile;

// UTIME_OMIT leaves the access time alone. The time since the epoch is split into whole seconds
// and the nanoseconds left over, so 1.5 s becomes {1, 500000000}. A failed assertion returns from
// this helper only; the calling test goes on.
void setMtime(const std::string& path, system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2] = {{0, UTIME_OMIT},
                       {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Opens name afresh on each call, so the result reflects the minimum in force at that moment. On
// failure the test is marked failed and the epoch comes back.
system_clock::time_point modTime(FileSystem& fs, std::string_view name) {
  auto f = fs.Open(name);
  EXPECT_TRUE(f) << name;
  if (!f) return {};
  auto info = (*f)->Stat();
  EXPECT_TRUE(info);
  return info ? info->mod_time : system_clock::time_point{};
}

TEST(ModTimestampedFileSystemTest, ModTimeIsNeverOlderThanLastTouch) {
  TempDir tmp;
  const auto old_time = system_clock::now() - std::chrono::hours(24 * 365);
  const auto start = system_clock::now() - std::chrono::hours(1);
  WriteFile(tmp / "old.css", "old");
  setMtime(tmp / "old.css", old_time);
  WriteFile(tmp / "new.css", "new");
  // An hour ahead, this lies beyond the time the later Touch sets, so the file's own time must win
  // over both minimums.
  const auto future = system_clock::now() + std::chrono::hours(1);
  setMtime(tmp / "new.css", future);

  auto fs = NewModTimestampedFileSystem(start, NewDirFileSystem(tmp.path()));
  // The file is a year old and the minimum an hour old, so the minimum is reported.
  EXPECT_EQ(modTime(*fs, "old.css"), start);
  auto opened_before = fs->Open("/old.css");
  ASSERT_TRUE(opened_before);

  // Touch reads the clock between this reading and the one below, which brackets the new minimum
  // without knowing its exact value.
  const auto before_touch = system_clock::now();
  fs->Touch();
  const auto touched = modTime(*fs, "old.css");
  EXPECT_GE(touched, before_touch);
  EXPECT_LE(touched, system_clock::now());
  EXPECT_EQ(modTime(*fs, "new.css"), future);
  // A file opened before the touch keeps the minimum it was opened with.
  EXPECT_EQ((*opened_before)->Stat()->mod_time, start);

  // The file must still deliver its contents through the layer after the minimum has moved.
  char buf[8];
  auto r = (*opened_before)->Read(buf);
  EXPECT_EQ(std::string(buf, r.n), "old");
}

// Records every name asked of the wrapped file system.
class RecordingFileSystem final : public FileSystem {
 public:
  explicit RecordingFileSystem(std::shared_ptr<FileSystem> fs) : fs_(std::move(fs)) {}
  Result<std::unique_ptr<File>> Open(std::string_view name) override {
    // Recorded before the call is passed on, so names whose open fails are listed too.
    names.emplace_back(name);
    return fs_->Open(name);
  }
  std::vector<std::string> names;

 private:
  std::shared_ptr<FileSystem> fs_;
};

TEST(DirectoryListingDisabledFileSystemTest, DirectoriesNeedAnIndex) {
  TempDir tmp;
  WriteFile(tmp / "bare/file.txt", "f");
  WriteFile(tmp / "site/index.html", "<p>");
  auto recording = std::make_shared<RecordingFileSystem>(NewDirFileSystem(tmp.path()));
  DirectoryListingDisabledFileSystem fs(recording);

  // The directory itself exists; the error is that of the index looked up inside it.
  auto bare = fs.Open("bare");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(IsNotExist(bare.error()));

  auto site = fs.Open("site/");
  ASSERT_TRUE(site);
  EXPECT_TRUE((*site)->Stat()->IsDir());
  // Each directory open is followed by one for its index, and names pass down as given: "site/"
  // keeps its slash, yet the index name has no doubled one. Compared here because the opens below
  // add further names.
  EXPECT_EQ(recording->names, (std::vector<std::string>{"bare", "bare/index.html", "site/", "site/index.html"}));

  auto file = fs.Open("bare/file.txt");
  ASSERT_TRUE(file);
  EXPECT_FALSE((*file)->Stat()->IsDir());
  EXPECT_FALSE(fs.Open("/"));  // the root has no index.html either
  EXPECT_FALSE(fs.Open("missing"));
}

// For one answer, the index a directory's open checked is the file the open
// of that index gets, once; any other name, or a second open, is opened.
TEST(DirectoryListingDisabledFileSystemTest, OneAnswerOpensTheCheckedIndexOnce) {
  TempDir tmp;
  WriteFile(tmp / "site/index.html", "<p>site");
  WriteFile(tmp / "site/other.html", "<p>other");
  auto recording = std::make_shared<RecordingFileSystem>(NewHeldDirFileSystem(tmp.path()));
  DirectoryListingDisabledFileSystem fs(recording, true);

  // The returned directory is destroyed at once, so the index kept by the layer must not depend on
  // it.
  ASSERT_TRUE(fs.Open("site/"));
  // The first pass receives the index already opened for "site/", still positioned at its start,
  // and nothing is recorded. The second opens another name, and the third must open the index
  // again because the kept one was handed out. That makes four recorded names for the four opens,
  // where checking without keeping would give five.
  for (const char* name : {"site/index.html", "site/other.html", "site/index.html"}) {
    SCOPED_TRACE(name);
    auto f = fs.Open(name);
    ASSERT_TRUE(f);
    char buf[16];
    auto r = (*f)->Read(buf);
    EXPECT_EQ(std::string(buf, r.n), std::string(name) == "site/index.html" ? "<p>site" : "<p>other");
  }
  EXPECT_EQ(recording->names,
            (std::vector<std::string>{"site/", "site/index.html", "site/other.html", "site/index.html"}));
}

TEST(DirFileSystemTest, NamesStayInsideRoot) {
  TempDir tmp;
  WriteFile(tmp / "secret", "secret");
  WriteFile(tmp / "root/inside.txt", "inside");
  // A relative link resolves from the directory holding it, so this one points at the existing
  // secret. The failure expected below therefore comes from confinement, not from a dangling link.
  ASSERT_EQ(::symlink("../secret", (tmp / "root/escape").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "secret").c_str(), (tmp / "root/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("inside.txt", (tmp / "root/alias").c_str()), 0);
  // The held root answers as the one opened for every name.
  for (const auto& fs : {NewDirFileSystem(tmp / "root"), NewHeldDirFileSystem(tmp / "root")}) {
    // The first, second and last names climb by ".."; cleaned as rooted paths they all become
    // "/secret", which root does not hold. The other two leave through links.
    for (const char* name : {"../secret", "/../secret", "escape", "absolute", "inside.txt/../../secret"}) {
      SCOPED_TRACE(name);
      auto f = fs->Open(name);
      ASSERT_FALSE(f);
      EXPECT_TRUE(IsNotExist(f.error())) << f.error().Message();
    }
    auto alias = fs->Open("alias");
    ASSERT_TRUE(alias);
    char buf[16];
    auto r = (*alias)->Read(buf);
    EXPECT_EQ(std::string(buf, r.n), "inside");
    // Six is the length of "inside", the target's contents; the link's own text, "inside.txt",
    // would give 10.
    EXPECT_EQ((*alias)->Stat()->size, 6);
  }
}

TEST(DirFileSystemTest, FilesReadSeekAndList) {
  TempDir tmp;
  WriteFile(tmp / "d/a", "abcdef");
  WriteFile(tmp / "d/b", "");
  WriteFile(tmp / "d/c", "");
  auto fs = NewDirFileSystem(tmp.path());

  auto f = fs->Open("d/a");
  ASSERT_TRUE(f);
  // Two bytes back from the end of six is offset 4, which leaves "ef" to read.
  EXPECT_EQ((*f)->Seek(-2, SEEK_END), 4);
  char buf[8];
  auto r = (*f)->Read(buf);
  EXPECT_EQ(std::string(buf, r.n), "ef");
  auto end = (*f)->Read(buf);
  ASSERT_TRUE(end.err);
  EXPECT_TRUE(errors::Is(*end.err, io::ErrEOF));
  EXPECT_TRUE((*f)->Close());

  auto d = fs->Open("d");
  ASSERT_TRUE(d);
  std::vector<std::string> names;
  // With three entries and batches of at most two, several calls are needed. The end arrives as an
  // error, not as an empty batch, so that is what leaves the loop.
  for (;;) {
    auto batch = (*d)->Readdir(2);
    if (!batch) {
      EXPECT_TRUE(errors::Is(batch.error(), io::ErrEOF));
      break;
    }
    EXPECT_LE(batch->size(), 2u);
    for (const auto& info : *batch) names.push_back(info.name);
  }
  // The system's listing order is not fixed, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace halyard::util
