/*
 * Tests distribution detection and the score files against a temporary directory standing in for
 * the file system root. Detection cases write release files below that root and pass it as an
 * argument. The score tests redirect the two global paths there instead, and restore them
 * afterwards. Two further tests run against the real host, so they assert only what holds on
 * differing machines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "util/file_info.h"
#include "util/osutils/oom_score.h"
#include "util/osutils/os_info.h"
#include "util/testing/fs.h"

namespace halyard::util::osutils {
namespace {

namespace fs = std::filesystem;

// A fake root holding only the release files a case names.
class FakeRoot : public ::testing::Test {
 protected:
  // Clears the files of the previous case, since the cases of one test share a root. A missing
  // directory is no error for remove_all.
  void Reset() {
    fs::remove_all(root_ + "/etc");
    fs::create_directories(root_ + "/etc");
  }
  void Write(const std::string& rel, const std::string& content) { testing::WriteFile(root_ + rel, content); }
  testing::TempDir dir_;
  // Depends on dir_ being declared first, as members are initialised in declaration order.
  std::string root_ = dir_.path();
};

TEST_F(FakeRoot, DetectsDistributionFromFirstUsableFile) {
  struct File {
    const char* path;
    const char* content;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    OSInfo want;
  } cases[] = {
      {"quoted os-release",
       {{"/etc/os-release", "NAME=\"Red Hat\"\nID=\"rhel\"\nVERSION_ID=\"8.9\"\n"}},
       {"rhel", "8.9"}},
      {"name only, normalised",
       {{"/etc/os-release", "NAME=\"Red Hat Enterprise Linux\"\n"}},
       {"rhel", ""}},
      {"id kept as written", {{"/etc/os-release", "ID=Arch\nNAME=Arch Linux\n"}}, {"Arch", ""}},
      {"single quotes and spaces", {{"/etc/os-release", " ID = 'ubuntu' \nVERSION_ID='22.04'\nnoequals\n"}},
       {"ubuntu", "22.04"}},
      {"later key wins", {{"/etc/os-release", "ID=first\nID=second\n"}}, {"second", ""}},
      {"blank id normalised", {{"/etc/os-release", "ID=\"Rocky Linux\"\n"}}, {"rocky", ""}},
      {"unmatched name", {{"/etc/os-release", "NAME=\"Some Linux\"\n"}}, {"unknown", ""}},
      {"no ID or NAME falls through",
       {{"/etc/os-release", "VERSION_ID=1\n"}, {"/etc/debian_version", "12.4\n"}},
       {"debian", ""}},
      {"redhat-release",
       {{"/etc/redhat-release", "Red Hat Enterprise Linux Server release 7.9 (Maipo)\n"}},
       {"rhel", "7.9"}},
      {"centos release", {{"/etc/redhat-release", "CentOS Linux release 7.9.2009 (Core)\n"}}, {"centos", "7.9.2009"}},
      {"redhat-release without release word", {{"/etc/redhat-release", "Fedora 39\n"}}, {"redhat", ""}},
      {"empty redhat-release", {{"/etc/redhat-release", ""}}, {"redhat", ""}},
      {"suse", {{"/etc/SuSE-release", "x"}}, {"suse", ""}},
      {"nothing", {}, {"unknown", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Order of writing does not matter: detection picks files by its own fixed order.
    for (const File& f : c.files) Write(f.path, f.content);
    EXPECT_EQ(getLinuxDistributionInfo(root_), c.want);
  }
}

TEST(OSRelease, ParseFailures) {
  auto none = parseOSRelease("VERSION_ID=1\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "could not determine distribution from os-release file");
  // The NAME line has 70005 bytes, over the limit of 65536. The text fails although its ID line is
  // valid.
  EXPECT_FALSE(parseOSRelease("ID=x\nNAME=" + std::string(70000, 'a') + "\n"));
  auto empty = parseRedHatRelease("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty redhat-release file");
  // The second line would match the pattern. The failure shows that the first line alone is
  // parsed.
  auto bad = parseRedHatRelease("Fedora 39\nsecond release 1\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "could not parse redhat-release format: Fedora 39");
}

TEST(OSRelease, NormalisesKnownNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"Red Hat Enterprise Linux", "rhel"}, {"CentOS Stream", "centos"}, {"Rocky Linux", "rocky"},
               {"AlmaLinux", "almalinux"},           {"Fedora Linux", "fedora"},  {"Debian GNU/Linux", "unknown"}};
  // The last case shows that a real distribution missing from the table gives "unknown".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeDistroID(c.in), c.want);
  }
}

TEST(OSRelease, ThisHostIsDetected) {
  OSInfo info = GetOperatingSystemInfo();
  EXPECT_FALSE(info.id.empty());
  // Without an os-release file, debian_version is the next file tried, so the answer is certain.
  // In other setups the identifier depends on the host.
  if (fs::exists("/etc/debian_version") && !fs::exists("/etc/os-release")) {
    EXPECT_EQ(info.id, "debian");
  }
}

// Reuses the temporary root and points both global paths into it, so these tests leave the real
// score files alone.
class OOMScore : public FakeRoot {
 protected:
  void SetUp() override {
    // Saved before the paths are replaced; TearDown puts them back so that later tests in this
    // process see the real ones.
    saved_own_ = oomScoreAdjPath;
    saved_base_ = procBasePath;
    oomScoreAdjPath = root_ + "/self_oom_score_adj";
    procBasePath = root_ + "/proc";
  }
  void TearDown() override {
    oomScoreAdjPath = saved_own_;
    procBasePath = saved_base_;
  }
  std::string Read(const std::string& path) { return testing::ReadFile(path); }
  std::string saved_own_, saved_base_;
};

TEST_F(OOMScore, WritesDecimalTextAndReadsItBack) {
  Write("/self_oom_score_adj", "1000\n");  // longer than what follows: truncated
  ASSERT_TRUE(WriteOOMScoreAdj(-17));
  // The earlier content was longer, so leftover bytes would show here if the file were not
  // truncated.
  EXPECT_EQ(Read(oomScoreAdjPath), "-17");
  EXPECT_EQ(fs::status(oomScoreAdjPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto got = ReadOOMScoreAdj();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, -17);

  // The per-process directory has to exist first: the write creates a file but no directory, as
  // the failure test for process 99999 shows.
  fs::create_directories(procBasePath + "/1234");
  ASSERT_TRUE(WriteProcessOOMScoreAdj(1234, 500));
  EXPECT_EQ(Read(procBasePath + "/1234/oom_score_adj"), "500");
}

TEST_F(OOMScore, ReturnsFileSystemAndParseFailures) {
  auto missing_dir = WriteProcessOOMScoreAdj(99999, 1);
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(IsNotExist(missing_dir.error()));
  EXPECT_EQ(missing_dir.error().Message(), "open " + procBasePath + "/99999/oom_score_adj: no such file or directory");

  // Nothing has written the score file yet at this point, so the read fails as not found.
  EXPECT_TRUE(IsNotExist(ReadOOMScoreAdj().error()));
  Write("/self_oom_score_adj", "  abc \n");
  auto bad = ReadOOMScoreAdj();
  ASSERT_FALSE(bad);
  // The message quotes the trimmed text, without the blanks and line end of the file.
  EXPECT_EQ(bad.error().Message(), "invalid score \"abc\" in " + oomScoreAdjPath);
}

// Uses no fixture, so the paths have their defaults and the kernel's own file is read and written.
TEST(OOMScoreOfThisProcess, ReadsTheRealFile) {
  auto got = ReadOOMScoreAdj();
  ASSERT_TRUE(got) << got.error().Message();
  // The kernel keeps this score between -1000 and 1000.
  EXPECT_GE(*got, -1000);
  EXPECT_LE(*got, 1000);
  // Raising one's own score needs no privilege.
  ASSERT_TRUE(WriteOOMScoreAdj(*got + (*got < 1000 ? 1 : 0)));
  // At 1000 the same value is written back, because a higher one would be out of range.
  EXPECT_EQ(*ReadOOMScoreAdj(), *got + (*got < 1000 ? 1 : 0));
}

}  // namespace
}  // namespace halyard::util::osutils
