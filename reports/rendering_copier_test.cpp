/*
 * Runs the rendering copier on real directories, from variant 1, rendering 10 to variant 2,
 * rendering 20 of content 7. After each attempt the tests list the target variant's directory,
 * which shows both whether the target appeared and whether a temporary directory stayed behind.
 */
#include "reports/rendering_copier.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "job/capabilities/testing_support.h"
#include "reports/output.h"
#include "util/testing/fs.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;
using store::storetypes::RenderingId;
using store::storetypes::VariantId;

// The source has a subdirectory, an index and a link, so a copy that handles only plain top-level
// files would be noticed.
class RenderingCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = job::capabilities::testing::NewRootedConfiguration(tmp_.path());
    previous_ = config::Config();
    // Set before the copier is used, because the owners of the temporary directory are worked out
    // from this configuration.
    cfg_->Applications.RunAs = "nobody";
    cfg_->Applications.SharedRunAsUnixGroup = "nogroup";
    config::SetConfig(cfg_);
    source_ = GetRenderingDir(7, 1, 10);
    fs::create_directories(source_ + "/figures");
    std::ofstream(source_ + "/index.html") << "<img src=figures/a.png>";
    std::ofstream(source_ + "/figures/a.png") << "png";
    std::ofstream(source_ + "/.index") << "index.html\n";
    fs::create_symlink("index.html", source_ + "/latest.html");
    // Created empty beforehand, so that leftovers() has a directory to list even when the copy
    // fails.
    fs::create_directories(GetVariantOutputDir(7, 2));
    copier_ = NewRenderingDirectoryCopier(
        apps::runas::NewOwnersService([cfg = cfg_]() -> std::shared_ptr<const config::Configuration> { return cfg; }));
  }
  void TearDown() override { config::SetConfig(previous_); }

  // Lists names in no defined order, which is enough while at most one entry is expected.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(GetVariantOutputDir(7, 2))) out.push_back(e.path().filename());
    return out;
  }

  util::testing::TempDir tmp_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  std::string source_;
  std::shared_ptr<RenderingDirectoryCopier> copier_;
};

TEST_F(RenderingCopy, TheTargetRenderingAppearsWholeWithLinksAndNoTemporaryDirectory) {
  Status st = copier_->CopyRenderingDirectory(7, VariantId(1), RenderingId(10), VariantId(2), RenderingId(20));
  ASSERT_TRUE(st) << st.error().Message();
  const std::string target = GetRenderingDir(7, 2, 20);
  // The single entry "20" proves two things at once: the target exists and the "temp.copy."
  // directory is gone.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"20"});
  std::ifstream in(target + "/figures/a.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "png");
  // The link text must survive unchanged; a copy that followed the link would leave a plain file
  // here.
  EXPECT_EQ(fs::read_symlink(target + "/latest.html"), "index.html");
  EXPECT_TRUE(fs::exists(source_ + "/index.html"));
}

TEST_F(RenderingCopy, AFailedCopyLeavesNoTargetAndNoTemporaryDirectory) {
  // A pipe is refused by the copy after the files before it were copied.
  ASSERT_EQ(::mkfifo((source_ + "/zz.pipe").c_str(), 0600), 0);
  Status st = copier_->CopyRenderingDirectory(7, VariantId(1), RenderingId(10), VariantId(2), RenderingId(20));
  ASSERT_FALSE(st);
  // The error has to name the entry that stopped the copy, not just the two directories.
  EXPECT_NE(st.error().Message().find("zz.pipe"), std::string::npos) << st.error().Message();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RenderingCopy, AnExistingTargetRenderingFailsTheRenameAndIsLeftAlone) {
  const std::string target = GetRenderingDir(7, 2, 20);
  fs::create_directories(target);
  // The file makes the target non-empty, which is what makes the rename fail; an empty directory
  // would be replaced.
  std::ofstream(target + "/index.html") << "older";
  Status st = copier_->CopyRenderingDirectory(7, VariantId(1), RenderingId(10), VariantId(2), RenderingId(20));
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, so this checks that the error comes from the
  // rename step.
  EXPECT_EQ(st.error().Message().rfind("rename ", 0), 0u) << st.error().Message();
  EXPECT_EQ(leftovers(), std::vector<std::string>{"20"});
  std::ifstream in(target + "/index.html");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "older");
}

}  // namespace
}  // namespace halyard::reports
