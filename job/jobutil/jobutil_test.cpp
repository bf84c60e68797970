#include "job/jobutil/jobutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "config/configuration.h"
#include "util/file_info.h"
#include "util/nlohmann_json.h"

namespace halyard::job::jobutil {
namespace {

namespace fs = std::filesystem;

class JobUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("jobutil-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(JobUtilTest, JobDirectoriesAndKeys) {
  EXPECT_EQ(GetJobDir("/data/jobs", 42, "AbCd"), "/data/jobs/42/AbCd");
  for (int i = 0; i < 200; ++i) {
    const std::string key = CreateJobKey();
    ASSERT_EQ(key.size(), 16u) << key;
    ASSERT_TRUE(std::isalpha(static_cast<unsigned char>(key[0]))) << key;
    for (char c : key) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;
  }
}

TEST_F(JobUtilTest, AttachmentRoundTripsPrivately) {
  ASSERT_TRUE(WriteAttachment(dir_.string(), nlohmann::json{{"output_dir", "/out/<1>"}}));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "attachment").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadAttachment(dir_.string());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)["output_dir"], "/out/<1>");
}

TEST_F(JobUtilTest, NoAttachmentWritesNothing) {
  ASSERT_TRUE(WriteAttachment(dir_.string(), std::nullopt));
  EXPECT_FALSE(fs::exists(dir_ / "attachment"));
  auto back = ReadAttachment(dir_.string());
  ASSERT_FALSE(back);
  EXPECT_TRUE(util::IsNotExist(back.error())) << back.error().Message();
}

TEST_F(JobUtilTest, InvalidAttachmentNamesTheFile) {
  std::ofstream(dir_ / "attachment") << "{not json";
  auto back = ReadAttachment(dir_.string());
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message().rfind("Unable to unmarshal attachment JSON from " + (dir_ / "attachment").string() + ": ", 0),
            0u)
      << back.error().Message();
}

TEST_F(JobUtilTest, PlantedLinksAreNeverFollowed) {
  // The job's account can put a link where the server writes or reads.
  const fs::path secret = dir_ / "root-only";
  std::ofstream(secret) << "secret";
  fs::create_directory(dir_ / "job");
  fs::create_symlink(secret, dir_ / "job" / "attachment");

  auto w = WriteAttachment((dir_ / "job").string(), nlohmann::json{{"x", 1}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "refusing to open " + (dir_ / "job" / "attachment").string() + ": it is a symbolic link");
  auto r = ReadAttachment((dir_ / "job").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), w.error().Message());
  std::ifstream in(secret);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "secret");

  // A linked job directory is refused as well.
  fs::create_directory_symlink(dir_ / "job", dir_ / "linked");
  auto d = OpenInJobDir((dir_ / "linked").string(), "attachment", O_RDONLY);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "refusing to open " + (dir_ / "linked").string() + ": it is a symbolic link");
  EXPECT_FALSE(OpenInJobDir(dir_.string(), "../x", O_RDONLY));
}

TEST_F(JobUtilTest, HomeDirectories) {
  auto root = GetUserHomeDir("root");
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->Dir, "/root");
  EXPECT_TRUE(root->Exists);

  auto nobody = GetUserHomeDir("nobody");
  ASSERT_TRUE(nobody) << nobody.error().Message();
  EXPECT_EQ(nobody->Dir, "/nonexistent");
  EXPECT_FALSE(nobody->Exists);

  auto unknown = GetUserHomeDir("no-such-user-here");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "user: unknown user no-such-user-here");
}

TEST_F(JobUtilTest, MountsHideProtectedDirectoriesBehindTheEmptyOne) {
  config::Configuration c;
  c.SQLite.Dir = "/var/lib/halyard/db";
  c.Server.DataDir = "/var/lib/halyard";
  c.Mount.BaseDir = "/mnt/hl";
  const auto mounts = GetHalyardMounts(c);
  ASSERT_EQ(mounts.size(), 3 + FindConfigDirectories().size());
  EXPECT_EQ(mounts[0].MountPath, "/var/lib/halyard/db");
  EXPECT_EQ(mounts[1].MountPath, "/var/lib/halyard");
  for (const auto& m : mounts) {
    EXPECT_TRUE(m.ReadOnly);
    EXPECT_EQ(m.Src(), "/mnt/hl/empty");
    EXPECT_EQ(m.MountSourceValue.Type, "host");
  }
}

}  // namespace
}  // namespace halyard::job::jobutil
