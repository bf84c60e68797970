/*
 * Checks mode texts, status translation, error messages, whole-file reads and directory order
 * against real files in a temporary directory. Expected messages are compared in full, so a change
 * to an operation name or to the case of the reason text fails here.
 */
#include "util/file_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/testing/fs.h"

namespace halyard::util {
namespace {

using testing::TempDir;

TEST(FileModeTest, TextFormShowsTypeLettersThenPermissions) {
  // Letters come out from the highest bit down, whatever order the flags are written in; the last
  // row has no permissions and so ends in nine dashes.
  struct Case {
    uint32_t mode;
    std::string want;
  } cases[] = {
      {0644, "-rw-r--r--"},
      {FileMode::Dir | 0755, "drwxr-xr-x"},
      {FileMode::NamedPipe | 0644, "prw-r--r--"},
      {FileMode::Symlink | 0777, "Lrwxrwxrwx"},
      {FileMode::Device | FileMode::CharDevice | 0666, "Dcrw-rw-rw-"},
      {FileMode::Dir | FileMode::Setgid | 0700, "dgrwx------"},
      {FileMode::Socket | FileMode::Setuid | FileMode::Sticky, "Sut---------"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FileMode(c.mode).String(), c.want);
  }
}

TEST(FileModeTest, StatusRecordsMapToModes) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "p").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("p", (tmp / "l").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "d").c_str(), 0700), 0);
  // Set by chmod because mkdir's mode is cut by the umask and need not carry the set-group-id bit.
  ASSERT_EQ(::chmod((tmp / "d").c_str(), 02750), 0);

  EXPECT_EQ(Lstat(tmp / "p")->mode.String(), "prw-r-----");
  EXPECT_EQ(Lstat(tmp / "l")->mode.String(), "Lrwxrwxrwx");
  // Stat follows the link and so reports the pipe's mode.
  EXPECT_EQ(Stat(tmp / "l")->mode.String(), "prw-r-----");
  auto dir = Lstat(tmp / "d");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->mode.String(), "dgrwxr-x---");
  EXPECT_EQ(dir->mode.SyscallMode(), static_cast<mode_t>(02750));
  EXPECT_EQ(dir->name, "d");
  ASSERT_NE(dir->Stat(), nullptr);
}

TEST(FileInfoTest, FailuresNameOperationPathAndReason) {
  TempDir tmp;
  auto missing = Lstat(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "lstat " + (tmp / "missing") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  auto listing = ReadDirNames(tmp / "missing");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().Message(), "open " + (tmp / "missing") + ": no such file or directory");

  auto read = ReadFile(tmp / "missing");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "open " + (tmp / "missing") + ": no such file or directory");
  // Opening a directory for reading succeeds, so the failure comes from the read step.
  auto dir = ReadFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + tmp.path() + ": is a directory");
}

TEST(FileInfoTest, ReadFileReturnsEveryByte) {
  TempDir tmp;
  // Larger than three 65,536-byte buffers, so ReadAll must loop at least four times. The leading
  // NUL and the distinct last byte would expose text cut at a NUL or a lost tail.
  std::string big(200'000, 'x');
  big[0] = '\0';
  big.back() = 'z';
  testing::WriteFile(tmp / "big", big);
  EXPECT_EQ(ReadFile(tmp / "big").value_or(""), big);
  testing::WriteFile(tmp / "empty", "");
  // The fallback "x" keeps a failed read from passing as an empty file.
  EXPECT_EQ(ReadFile(tmp / "empty").value_or("x"), "");
}

TEST(FileInfoTest, ReadDirSortsByByteOrder) {
  TempDir tmp;
  for (const char* name : {"b", "B", "a", "_"}) testing::WriteFile(tmp / name, "");
  auto names = ReadDirNames(tmp.path());
  ASSERT_TRUE(names);
  // Byte values decide: 'B' is 66, '_' 95 and 'a' 97.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "_", "a", "b"}));
}

}  // namespace
}  // namespace halyard::util
