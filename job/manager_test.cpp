/*
 * Tests the manager's key check and its opening of output files against a real directory tree. The
 * store and the CA are null, which works because refused keys return before the store is used and
 * GetAppJobFiles needs only the jobs directory.
 */
#include "job/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/file_info.h"

namespace halyard::job {
namespace {

namespace fs = std::filesystem;

class ManagerFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // trees.
    root_ = fs::temp_directory_path() / ("jobmgr-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "7" / kKey);
  }
  void TearDown() override { fs::remove_all(root_); }
  static constexpr const char* kKey = "AbCdEfGhIjKlMnOp";
  fs::path root_;
};

// Stops at the first error of whatever kind, so a failed read looks like shorter content.
std::string readAll(util::ReadSeekCloser& r) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = r.Read(buf);
    out.append(buf, n.n);
    if (n.err) return out;
  }
}

TEST_F(ManagerFilesTest, RefusesKeysThatAreNoJobKeys) {
  auto m = NewManager(nullptr, nullptr, root_.string());
  // These have 15 characters, 17 characters, 16 with a hyphen, and 16 with dots and slashes.
  for (const char* key : {"AbCdEfGhIjKlMnO", "AbCdEfGhIjKlMnOpQ", "AbCdEfGh-jKlMnOp", "../../etc/passwd"}) {
    SCOPED_TRACE(key);
    auto d = m->GetAppJob(7, key);
    ASSERT_FALSE(d);
    EXPECT_TRUE(errors::Is(d.error(), ErrInvalidJobIdentifier));
    EXPECT_EQ(d.error().Message(), "Invalid job identifier.");
    EXPECT_FALSE(m->GetAppJobFiles(7, key));
  }
}

TEST_F(ManagerFilesTest, MissingFilesAreEmptyStreams) {
  auto m = NewManager(nullptr, nullptr, root_.string());
  // Only job.stderr is created, so stdout takes the missing-file path.
  std::ofstream(root_ / "7" / kKey / "job.stderr") << "err text\n";
  auto files = m->GetAppJobFiles(7, kKey);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(readAll(*files->Stdout), "");
  EXPECT_EQ(files->Stdout->Seek(0, util::kSeekStart).value(), 0);
  EXPECT_TRUE(files->Stdout->Close());
  EXPECT_EQ(readAll(*files->Stderr), "err text\n");
  // Offset 4 skips "err " and also shows that a stream read to its end can be rewound.
  EXPECT_EQ(files->Stderr->Seek(4, util::kSeekStart).value(), 4);
  EXPECT_EQ(readAll(*files->Stderr), "text\n");
  EXPECT_TRUE(files->Stderr->Close());
}

TEST_F(ManagerFilesTest, PlantedLinkToARootOnlyFileIsRefused) {
  const fs::path secret = root_ / "root-only";
  std::ofstream(secret) << "secret";
  fs::permissions(secret, fs::perms::owner_read);
  // job.stdout does not exist and passes as missing, so the error must come from this link.
  fs::create_symlink(secret, root_ / "7" / kKey / "job.stderr");
  auto m = NewManager(nullptr, nullptr, root_.string());
  auto files = m->GetAppJobFiles(7, kKey);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().Message(),
            "refusing to open " + (root_ / "7" / kKey / "job.stderr").string() + ": it is a symbolic link");
  EXPECT_EQ(m->GetMounts()->Get().size(), 0u);
}

}  // namespace
}  // namespace halyard::job
