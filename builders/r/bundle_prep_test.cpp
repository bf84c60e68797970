/*
 * Runs the bundle preparation on real files with real ownership, which is why the fixture skips
 * itself unless run as root. A test lays out a bundle, calls setup() or the conversion hook, and
 * reads the outcome back from disk. Next to the bundle lies outside/secret, a root-owned file that
 * planted links point to, so a followed link shows up as a change there. SetUp installs cfg_ as
 * the global configuration; a test that changes cfg_ later relies on the code under test reading
 * that same object.
 */
#include "builders/r/bundle_prep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "util/dir_at.h"
#include "util/file_info.h"
#include "util/testing/fs.h"
#include "zqlog/logger.h"
#include "zqlog/test_support.h"

namespace halyard::builders::r {
namespace {

namespace fs = std::filesystem;

// Fills in just the two members that the preparation reads, the build user as owner and the shared
// group as group. Both ids differ from root's 0, so a missed change of owner is visible.
job::mounts::Owners buildOwners() {
  job::mounts::Owners o;
  o.BuildUser = {"nobody", 65534};
  o.SharedGroup = {"nogroup", 65534};
  return o;
}

class RBundlePrep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the preparation gives files to the build owners";
    cfg_ = *config::NewDefaultConfiguration();
    cfg_->R.RprofileRewriting = true;
    previous_ = config::Config();
    config::SetConfig(cfg_);
    fs::create_directories(bundle());
    fs::create_directories(outside());
    std::ofstream(outside() + "/secret") << "keep";
    auto m = manifest::ParseManifest(R"({"platform":"4.2.2","metadata":{"appmode":"brisca"},"packages":{
        "pkg":{"Source":"CRAN","Repository":"https://cran.example/","description":{"Package":"pkg","Version":"1"}}}})");
    ASSERT_TRUE(m) << m.error().Message();
    manifest_ = *m;
  }
  void TearDown() override {
    // After a skipped SetUp cfg_ is null and the global configuration is still the old one.
    if (cfg_) config::SetConfig(previous_);
  }
  std::string bundle() const { return dir_.path() + "/bundle"; }
  std::string outside() const { return dir_.path() + "/outside"; }
  // Binary mode keeps carriage returns as given, and the temporary stream is closed at the end of
  // its statement, so the text is on disk when this returns.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(bundle() + "/" + rel).parent_path());
    std::ofstream(bundle() + "/" + rel, std::ios::binary) << text;
  }
  // A missing file reads as a marker text, so a comparison fails with a clear message instead of
  // ending the test.
  std::string read(const std::string& rel) { return util::ReadFile(bundle() + "/" + rel).value_or("<missing>"); }
  Status setup() {
    auto lgr = zqlog::testing::NewTestLogger(log_);
    // No listener is added to the job log; the tests here judge by the files and the returned
    // status.
    auto jobLog = job::jogger::NewLogger();
    return BundleHelper().Setup(*lgr, nullptr, *jobLog, bundle(), manifest_, buildOwners());
  }
  void expectOutsideUntouched() {
    EXPECT_EQ(*util::ReadFile(outside() + "/secret"), "keep");
    struct stat st {};
    ASSERT_EQ(::stat((outside() + "/secret").c_str(), &st), 0);
    // Had the change of owner gone through a link, this would be 65534.
    EXPECT_EQ(st.st_uid, 0u);
  }

  util::testing::TempDir dir_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  std::shared_ptr<zqlog::testing::MemoryWriter> log_ = std::make_shared<zqlog::testing::MemoryWriter>();
  manifest::Manifest manifest_;
};

TEST_F(RBundlePrep, TheLockDirectoryIsGeneratedRegeneratedOrClearedOfItsLibrary) {
  struct row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool generated;
  };
  // The second row alone keeps what it brought, since it has a lock and no marker. A library
  // without a lock, and a lock with the marker beside it, are both generated again.
  const row rows[] = {
      {"none brought", {}, true},
      {"its own lock", {{"stowaway/stowaway.lock", "Own: lock\n"}, {"stowaway/lib/x/DESCRIPTION", "old"}}, false},
      {"only a library", {{"stowaway/lib/x/DESCRIPTION", "old"}}, true},
      {"generated before", {{"stowaway/.manstow", ""}, {"stowaway/stowaway.lock", "Stale: yes\n"}}, true},
      {"a leftover staged removal", {{"stowaway.delete/junk", "x"}}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A marker left by the row before would make the next one regenerate, so each row starts from
    // an empty bundle.
    fs::remove_all(bundle());
    fs::create_directories(bundle());
    for (const auto& [rel, text] : r.files) write(rel, text);
    ASSERT_TRUE(setup());
    EXPECT_FALSE(fs::exists(bundle() + "/stowaway.delete"));
    EXPECT_FALSE(fs::exists(bundle() + "/stowaway/lib"));
    // The marker is written by the conversion hook, so finding it shows that the hook ran, and its
    // absence that the shipped directory was kept.
    EXPECT_EQ(fs::exists(bundle() + "/stowaway/.manstow"), r.generated);
    if (r.generated) {
      EXPECT_NE(read("stowaway/stowaway.lock").find("Package: pkg\n"), std::string::npos);
      // An entry two levels down in the generated tree, so its owner and group read show that the
      // hook went through the subdirectories.
      struct stat st {};
      ASSERT_EQ(::stat((bundle() + "/stowaway/desc/pkg").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_mode & 0040, 0040u);
    } else {
      EXPECT_EQ(read("stowaway/stowaway.lock"), "Own: lock\n");
    }
  }
}

TEST_F(RBundlePrep, HereIsMadeAnewAndALinkUnderItsNameIsReplacedNotFollowed) {
  for (bool planted : {false, true}) {
    SCOPED_TRACE(planted);
    // Removes the name itself, so a link goes without its target.
    fs::remove(bundle() + "/.here");
    if (planted) {
      fs::create_symlink(outside() + "/secret", bundle() + "/.here");
    } else {
      write(".here", "shipped content");
    }
    ASSERT_TRUE(setup());
    struct stat st {};
    // With stat, a link that had survived would be described by its target and pass for a regular
    // file.
    ASSERT_EQ(::lstat((bundle() + "/.here").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    expectOutsideUntouched();
  }
}

TEST_F(RBundlePrep, OnlyExactActivationLinesAreRewrittenAndTheOriginalComesBackFirst) {
  struct row {
    const char* name;
    std::string profile;
    bool rewriting;
    std::string want;
    bool setAside;
  };
  const std::string lockbox = "source(\"lockbox/activate.R\")";
  const std::string stowaway = "source(\"stowaway/init.R\")";
  // The second row also shows what a rewrite does to the other lines: "a" loses its carriage
  // return and the unterminated "b" gains a newline. In the third row, leading spaces and a
  // trailing comment are each enough to prevent a match.
  const row rows[] = {
      {"both activations", "x <- 1\n" + lockbox + "\n" + stowaway + "\n", true,
       "x <- 1\n# lockbox initialization disabled in published application\n# " + lockbox +
           "\n# Stowaway initialization disabled in published application\n# " + stowaway + "\n",
       true},
      {"windows line ends", "a\r\n" + stowaway + "\r\nb", true,
       "a\n# Stowaway initialization disabled in published application\n# " + stowaway + "\nb\n", true},
      {"not exact", "  " + lockbox + "\n" + stowaway + " # on\n", true, "  " + lockbox + "\n" + stowaway + " # on\n",
       false},
      {"rewriting off", lockbox + "\n", false, lockbox + "\n", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cfg_->R.RprofileRewriting = r.rewriting;
    fs::remove(bundle() + "/.Rprofile");
    fs::remove(bundle() + "/.Rprofile.orig");
    // The upload sits set aside behind an earlier build's rewrite.
    write(".Rprofile.orig", r.profile);
    // This text must not turn up in any result, because the set-aside upload is moved over it
    // before the profile is read.
    write(".Rprofile", "# an earlier rewrite\n");
    ::chmod((bundle() + "/.Rprofile.orig").c_str(), 0604);
    ASSERT_TRUE(setup());
    EXPECT_EQ(read(".Rprofile"), r.want);
    // Moving the upload back uses up the name .Rprofile.orig, so it exists afterwards only if a
    // rewrite set the original aside again.
    EXPECT_EQ(fs::exists(bundle() + "/.Rprofile.orig"), r.setAside);
    if (r.setAside) {
      EXPECT_EQ(read(".Rprofile.orig"), r.profile);
      // 0604 was set on the upload and differs from the 0600 that the new file is created with, so
      // it must have been copied over.
      EXPECT_EQ(fs::status(bundle() + "/.Rprofile").permissions(), fs::perms(0604));
    }
  }
}

TEST_F(RBundlePrep, AnRprofileThatIsALinkIsNeitherReadNorRewritten) {
  // The target holds an exact activation line, so following the link would lead to a rewrite and
  // be noticed.
  std::ofstream(outside() + "/secret") << "source(\"lockbox/activate.R\")\n";
  fs::create_symlink(outside() + "/secret", bundle() + "/.Rprofile");
  ASSERT_TRUE(setup());
  EXPECT_TRUE(fs::is_symlink(bundle() + "/.Rprofile"));
  // Also shows that the link itself was not renamed aside.
  EXPECT_FALSE(fs::exists(bundle() + "/.Rprofile.orig"));
  EXPECT_EQ(*util::ReadFile(outside() + "/secret"), "source(\"lockbox/activate.R\")\n");
}

TEST_F(RBundlePrep, TheHookSharesTheTreeWithoutFollowingItsLinks) {
  // Built by hand so that the hook is tested apart from Setup, with modes that lack the group
  // bits: 0600 has to become 0640 and 0700 has to become 0750.
  fs::create_directories(bundle() + "/work/sub");
  std::ofstream(bundle() + "/work/sub/f") << "x";
  ::chmod((bundle() + "/work/sub/f").c_str(), 0600);
  ::chmod((bundle() + "/work/sub").c_str(), 0700);
  fs::create_symlink(outside() + "/secret", bundle() + "/work/link");
  ::chmod((outside() + "/secret").c_str(), 0600);
  // Has to stay in scope during the call below, which borrows its descriptor.
  auto dir = util::OpenDirBeneath(bundle(), "work");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(convertCallback(dir->get(), bundle() + "/work", buildOwners()));
  EXPECT_TRUE(fs::exists(bundle() + "/work/.manstow"));
  struct stat st {};
  ASSERT_EQ(::stat((bundle() + "/work/sub/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat((bundle() + "/work/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The link itself must change owner, while the file it points to stays with root.
  ASSERT_EQ(::lstat((bundle() + "/work/link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  expectOutsideUntouched();
  // The helper above compares contents and owner; this adds the mode, which would be 0640 if the
  // link had been followed.
  EXPECT_EQ(fs::status(outside() + "/secret").permissions(), fs::perms(0600));
}

}  // namespace
}  // namespace halyard::builders::r
