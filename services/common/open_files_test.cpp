/*
 * Exercises the file cache against real files in temporary directories, because its answers depend
 * on real inodes, sizes and timestamps. The usual path is to write a file, open it through
 * OpenFiles so that it is kept, change it on disk or let time pass, then see what Find and Encoded
 * return. Order matters: Find returns null until Open has kept the name, and a change must come
 * after the open to be noticed. The encoding tests also depend on the clock, since an encoding is
 * kept only once the file's change time has settled.
 */
#include "services/common/open_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "util/testing/fs.h"

namespace halyard::services::common {
namespace {

using util::testing::TempDir;
using util::testing::WriteFile;

// Reads through a buffer of 7 bytes, so longer content needs several calls and the position must
// advance between them. Bytes are appended before the error is looked at, and any error ends the
// loop, not only the end of the file: a closed file reads as an empty string.
std::string readAll(util::File& f) {
  std::string out;
  char buf[7];
  for (;;) {
    io::IOResult r = f.Read(buf);
    out.append(buf, r.n);
    if (r.err) break;
  }
  return out;
}

TEST(OpenFiles, AKeptFileIsFoundUntilItsPathNamesAnotherOrAChangedFile) {
  struct {
    std::string change;
    std::function<void(const std::string& path)> apply;
    bool found;
  } cases[] = {
      {"none", [](const std::string&) {}, true},
      {"appended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "!"; }, false},
      {"modification time set",
       [](const std::string& p) {
         // Leaves the access time alone and sets only the modification time, so content and size
         // stay as they were and the times alone must give the change away.
         timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       false},
      {"replaced by a rename",
       [](const std::string& p) {
         // The rename puts another inode under the same path, while the descriptor already open
         // still refers to the old file.
         WriteFile(p + ".new", "fresh");
         std::filesystem::rename(p + ".new", p);
       },
       false},
      {"removed", [](const std::string& p) { std::filesystem::remove(p); }, false},
      {"replaced by a directory",
       [](const std::string& p) {
         // Here stat on the path still succeeds, so the entry must be dropped by the comparison of
         // the two statuses and not by a failed call.
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    TempDir dir;
    WriteFile(dir / "app.js", "var a;");
    OpenFiles files(dir.path(), 8);
    // Find never opens a file, so a name that exists on disk is still unknown before the first
    // Open.
    EXPECT_EQ(files.Find("/app.js"), nullptr);
    auto opened = files.Open("/app.js");
    ASSERT_TRUE(opened);
    EXPECT_EQ(readAll(**opened), "var a;");
    c.apply(dir / "app.js");
    auto kept = files.Find("/app.js");
    ASSERT_EQ(kept != nullptr, c.found);
    if (c.found) {
      EXPECT_EQ(readAll(*kept), "var a;");
      EXPECT_EQ(kept->Stat()->size, 6);
      continue;
    }
    // A changed file is let go; the next open keeps the file now there.
    if (!std::filesystem::is_regular_file(dir / "app.js")) continue;
    // The second Open stores a new status with the new descriptor. For the appended case the size
    // goes from 6 to 7.
    auto again = files.Open("/app.js");
    ASSERT_TRUE(again);
    kept = files.Find("/app.js");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(readAll(*kept), util::testing::ReadFile(dir / "app.js"));
    EXPECT_EQ(kept->Stat()->size, static_cast<int64_t>(std::filesystem::file_size(dir / "app.js")));
  }
}

TEST(OpenFiles, EachRequestReadsAKeptFileAtAPositionOfItsOwn) {
  TempDir dir;
  WriteFile(dir / "a.css", "0123456789");
  OpenFiles files(dir.path(), 8);
  ASSERT_TRUE(files.Open("/a.css"));
  auto one = files.Find("/a.css");
  // Both views share one descriptor and differ only in their own position, which pread is given on
  // every read.
  auto two = files.Find("/a.css");
  ASSERT_TRUE(one && two);
  char buf[3];
  ASSERT_EQ(one->Read(buf).n, 3u);
  // The file has 10 bytes, so 4 back from the end is 6. The other view stays at 3 after its first
  // read, as the two readAll results show.
  EXPECT_EQ(*two->Seek(-4, SEEK_END), 6);
  EXPECT_EQ(readAll(*two), "6789");
  EXPECT_EQ(readAll(*one), "3456789");
  EXPECT_EQ(*one->Seek(2, SEEK_SET), 2);
  EXPECT_EQ(*one->Seek(1, SEEK_CUR), 3);
  // A target below zero is refused before the position is assigned.
  EXPECT_FALSE(one->Seek(-1, SEEK_SET));
  // Closing one leaves the descriptor open for the other.
  EXPECT_TRUE(one->Close());
  EXPECT_EQ(one->Fd(), -1);
  EXPECT_TRUE(errors::Is(one->Read(buf).err.value(), io::ErrClosed));
  ASSERT_GE(two->Fd(), 0);
  EXPECT_EQ(::pread(two->Fd(), buf, 3, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "012");
}

TEST(OpenFiles, AKeptFileIsEncodedOnceAndAgainOnlyOnceItChanged) {
  TempDir dir;
  WriteFile(dir / "a.js", "var a;");
  // Past the tick of its writing: the first encoding is kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  OpenFiles files(dir.path(), 8);
  int calls = 0;
  auto encode = [&calls](std::string_view content) {
    calls++;
    return "<" + std::string(content) + ">";
  };
  auto opened = files.Open("/a.js");
  ASSERT_TRUE(opened);
  auto first = OpenFiles::Encoded(**opened, "gzip", 100, encode);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, "<var a;>");
  auto kept = files.Find("/a.js");
  ASSERT_NE(kept, nullptr);
  // Compares pointers, not text: the second request must get the very string made by the first.
  EXPECT_EQ(OpenFiles::Encoded(*kept, "gzip", 100, encode), first);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*OpenFiles::Encoded(*kept, "deflate", 100, encode), "<var a;>");
  EXPECT_EQ(calls, 2);
  // The limit of 5 is below the file's 6 bytes, so this returns before encode is called and the
  // count stays at 2.
  EXPECT_EQ(OpenFiles::Encoded(*kept, "br", 5, encode), nullptr);
  EXPECT_EQ(OpenFiles::Encoded(*kept, "br", 100, [](std::string_view) { return std::string(); }), nullptr);
  // Opened past the cache, this file is not a KeptFile, and there is nowhere to keep an encoding
  // for it.
  auto other = util::NewDirFileSystem(dir.path())->Open("/a.js");
  ASSERT_TRUE(other);
  EXPECT_EQ(OpenFiles::Encoded(**other, "gzip", 100, encode), nullptr);

  std::ofstream(dir / "a.js", std::ios::app) << "var b;";
  EXPECT_EQ(files.Find("/a.js"), nullptr);
  ASSERT_TRUE(files.Open("/a.js"));
  kept = files.Find("/a.js");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*OpenFiles::Encoded(*kept, "gzip", 100, encode), "<var a;var b;>");
  // Two encodings of the old content plus one of the new. Neither "br" request counted: one never
  // reached an encoder and the other used its own.
  EXPECT_EQ(calls, 3);
}

// A file changed within the last timestamp tick may change again without
// its status showing it, so its encoding is made for each request until
// the tick has passed.
TEST(OpenFiles, AFileChangedWithinTheLastTickIsEncodedForEachRequest) {
  TempDir dir;
  WriteFile(dir / "a.js", "var a;");
  OpenFiles files(dir.path(), 8);
  int calls = 0;
  auto encode = [&calls](std::string_view content) {
    calls++;
    return std::string(content);
  };
  auto opened = files.Open("/a.js");
  ASSERT_TRUE(opened);
  ASSERT_NE(OpenFiles::Encoded(**opened, "gzip", 100, encode), nullptr);
  ASSERT_NE(OpenFiles::Encoded(**opened, "gzip", 100, encode), nullptr);
  EXPECT_EQ(calls, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(OpenFiles::Encoded(**opened, "gzip", 100, encode), nullptr);
  ASSERT_NE(OpenFiles::Encoded(**opened, "gzip", 100, encode), nullptr);
  // The third request encodes once more and is kept now that the change time has settled, so the
  // fourth is answered from it: 2 + 1 = 3. No new Open is needed, as the age is judged at each
  // request.
  EXPECT_EQ(calls, 3);
}

// Rewritten in place with the same size within one timestamp tick, a file
// keeps its inode, size and times: the encoding made in that tick is not
// served for the new content.
TEST(OpenFiles, AFileRewrittenWithinOneTickIsEncodedFromItsNewContent) {
  TempDir dir;
  const std::string path = dir / "a.js";
  auto identity = [](std::string_view content) { return std::string(content); };
  auto ctime = [&path] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::pair{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  };
  // A tick may end between the two writes; then the change shows anyway.
  for (int attempt = 0; attempt < 50; attempt++) {
    WriteFile(path, "var a;");
    // A fresh cache for each attempt, so nothing kept by an earlier one can answer.
    OpenFiles files(dir.path(), 8);
    auto opened = files.Open("/a.js");
    ASSERT_TRUE(opened);
    ASSERT_EQ(*OpenFiles::Encoded(**opened, "gzip", 100, identity), "var a;");
    const auto before = ctime();
    // Opened without O_TRUNC and overwritten with the same 6 bytes of length, so inode and size do
    // not change.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "var b;", 6, 0), 6);
    ::close(fd);
    // A change time that moved would make Find drop the file, so this attempt cannot show the case
    // and another is made.
    if (ctime() != before) continue;
    auto kept = files.Find("/a.js");
    ASSERT_NE(kept, nullptr) << "the status shows no change";
    EXPECT_EQ(*OpenFiles::Encoded(*kept, "gzip", 100, identity), "var b;");
    return;
  }
  // Newer kernels give a change after a status read a time of its own.
  GTEST_SKIP() << "every rewrite showed in the change time";
}

TEST(OpenFiles, OnlyRegularFilesBelowTheRootAreKeptAndNoMoreThanTheCapacity) {
  TempDir outside;
  WriteFile(outside / "secret", "secret");
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  WriteFile(dir / "sub/index.html", "<p>sub</p>");
  // The link lies below the root but its target does not; opening it must fail as if nothing were
  // there.
  std::filesystem::create_symlink(outside / "secret", dir / "out");
  for (const std::string name : {"a", "b", "c"}) WriteFile(dir / name, name);
  OpenFiles files(dir.path(), 2);

  auto sub = files.Open("/sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE((*sub)->Stat()->IsDir());
  EXPECT_EQ(files.Find("/sub"), nullptr);
  auto out = files.Open("/out");
  ASSERT_FALSE(out);
  EXPECT_TRUE(util::IsNotExist(out.error())) << out.error().Message();
  EXPECT_EQ(files.Find("/out"), nullptr);

  for (const std::string name : {"/a", "/b", "/c"}) ASSERT_TRUE(files.Open(name)) << name;
  int found = 0;
  // With room for 2, keeping "/c" pushes out whichever entry the unordered map lists first, so
  // only the number of survivors can be checked, not which one it is.
  for (const std::string name : {"/a", "/b"}) found += files.Find(name) != nullptr;
  EXPECT_EQ(found, 1);
  auto last = files.Find("/c");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(readAll(*last), "c");
}

}  // namespace
}  // namespace halyard::services::common
