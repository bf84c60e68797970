/*
 * Checks the conversion at three levels: paragraph text, the lock built in memory, and the
 * directory published on disk. The lock cases are table rows that go from JSON through the
 * manifest parser into BuildStowawayLock and are compared as whole paragraphs. The disk cases run
 * in a temporary bundle directory, where the callback serves to observe the working directory, to
 * swap it or to fail. After each run they look at what is left in the bundle, since a failed
 * conversion must leave no working directory behind.
 */
#include "builders/r/stowaway_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "util/file_info.h"
#include "util/testing/fs.h"

namespace halyard::builders::r {
namespace {

namespace fs = std::filesystem;

// Goes through the real parser, so the tests start from what a manifest file would give. A null
// packages value leaves the key out altogether, which is how the case without packages is made. If
// parsing fails, the expectation records it and an empty manifest lets the test run on.
manifest::Manifest parsed(const nlohmann::json& packages, const std::string& platform = "4.2.2") {
  nlohmann::json j = {{"version", 1}, {"platform", platform}, {"metadata", {{"appmode", "brisca"}}}};
  if (!packages.is_null()) j["packages"] = packages;
  auto m = manifest::ParseManifest(j.dump());
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : manifest::Manifest{};
}

nlohmann::json pkg(const std::string& source, const std::string& repo, nlohmann::json description) {
  return {{"Source", source}, {"Repository", repo}, {"description", std::move(description)}};
}

TEST(StowawayParagraph, ContinuationLinesAndEmptyValues) {
  // B shows that an empty value keeps the blank after its colon, and D that an empty line inside a
  // value turns into a line with a dot, since a truly empty line separates paragraphs.
  EXPECT_EQ(FormatParagraph({{"A", "one"}, {"B", ""}, {"C", "x\ny"}, {"D", "top\n\nbottom"}}),
            "A: one\nB: \nC: x\n y\nD: top\n .\n bottom\n");
  EXPECT_EQ(FormatParagraphs({{{"A", "1"}}, {{"B", "2"}}}), "A: 1\n\nB: 2\n");
}

TEST(StowawayLock, PackagesRepositoriesAndRequirements) {
  struct row {
    const char* name;
    nlohmann::json packages;
    std::string repos;
    std::vector<Paragraph> packageParagraphs;
  };
  const std::string cran = "https://cran.example/";
  // Each row gives the packages, the expected Repos value and the package paragraphs that follow
  // the preamble. The git row also shows that an unlisted field such as Other is dropped and that
  // the commit is trimmed. In the mirror row package a names mirror-b first, yet mirror-a gets the
  // bare CRAN name because URLs are sorted. In the last row dep and zed are each named twice and
  // come out once, while R and methods vanish because the manifest does not list them.
  const row rows[] = {
      {"no packages", nullptr, "", {}},
      {"a hosted package pins its commit and names no repository",
       {{"gh", pkg("github", "", {{"Package", "gh"}, {"Version", "0.1"}, {"GithubSHA1", "  abc123 \n"},
                                  {"GithubRepo", "gh"}, {"Other", "x"}})}},
       "",
       {{{"Package", "gh"}, {"Source", "github"}, {"Version", "0.1"}, {"GithubRepo", "gh"}, {"GithubSha1", "abc123"}}}},
      {"one name, two URLs",
       {{"a", pkg("CRAN", "https://mirror-b.example/", {{"Package", "a"}, {"Version", "1"}})},
        {"b", pkg("CRAN", "https://mirror-a.example/", {{"Package", "b"}, {"Version", "2"}})},
        {"c", pkg("CRAN", "https://mirror-a.example/", {{"Package", "c"}, {"Version", "3"}})}},
       "CRAN=https://mirror-a.example/, CRAN_2=https://mirror-b.example/",
       {{{"Package", "a"}, {"Source", "CRAN"}, {"Version", "1"}},
        {{"Package", "b"}, {"Source", "CRAN"}, {"Version", "2"}},
        {{"Package", "c"}, {"Source", "CRAN"}, {"Version", "3"}}}},
      {"a Bioconductor release brings its siblings",
       {{"bio", pkg("Bioconductor", "https://bioc.example/packages/3.16/bioc/src/contrib", {{"Package", "bio"}})}},
       "BioCann=https://bioc.example/packages/3.16/data/annotation, "
       "BioCexp=https://bioc.example/packages/3.16/data/experiment, BioCsoft=https://bioc.example/packages/3.16/bioc, "
       "BioCworkflows=https://bioc.example/packages/3.16/workflows",
       {{{"Package", "bio"}, {"Source", "Bioconductor"}, {"Version", ""}}}},
      {"an unknown Bioconductor URL",
       {{"bio", pkg("Bioconductor", "https://other.example/repo/src/contrib", {{"Package", "bio"}})}},
       "Bioconductor=https://other.example/repo",
       {{{"Package", "bio"}, {"Source", "Bioconductor"}, {"Version", ""}}}},
      {"requirements among the listed packages only",
       {{"app", pkg("CRAN", cran,
                    {{"Package", "app"}, {"Version", "1"}, {"Depends", "R (>= 3.5), dep (>= 1.0)"},
                     {"Imports", " zed,\n dep , methods"}, {"LinkingTo", "zed"}})},
        {"dep", pkg("CRAN", cran, {{"Package", "dep"}, {"Version", "1.2"}})},
        {"zed", pkg("CRAN", cran, {{"Package", "zed"}, {"Version", "9"}})}},
       "CRAN=" + cran,
       {{{"Package", "app"}, {"Source", "CRAN"}, {"Version", "1"}, {"Requires", "dep, zed"}},
        {{"Package", "dep"}, {"Source", "CRAN"}, {"Version", "1.2"}},
        {{"Package", "zed"}, {"Source", "CRAN"}, {"Version", "9"}}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto lock = BuildStowawayLock(parsed(r.packages));
    ASSERT_TRUE(lock) << lock.error().Message();
    // The preamble is the same for all rows except for Repos, so it is added here and the rows
    // hold only what differs.
    std::vector<Paragraph> want = {
        {{"StowawayFormat", "1.4"}, {"StowawayVersion", "0.4.9.3"}, {"RVersion", "4.2.2"}, {"Repos", r.repos}}};
    want.insert(want.end(), r.packageParagraphs.begin(), r.packageParagraphs.end());
    EXPECT_EQ(*lock, want);
  }
  // An empty Source is refused even though this package does name a repository.
  auto missing = BuildStowawayLock(parsed({{"x", pkg("", cran, {})}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "package x does not define Source");
}

class StowawayConversion : public ::testing::Test {
 protected:
  std::string bundle() const { return dir_.path() + "/bundle"; }
  std::string lockDir() const { return bundle() + "/stowaway"; }
  // Only the bundle directory is made. The stowaway directory must not exist yet, or the
  // conversion would refuse to start.
  void SetUp() override { fs::create_directories(bundle()); }
  // Nothing but the given names is left in the bundle directory.
  void expectBundleHolds(const std::vector<std::string>& names) const {
    // Directory iteration has no defined order, so the names are sorted before the comparison;
    // callers must pass theirs sorted too.
    std::vector<std::string> got;
    for (const auto& e : fs::directory_iterator(bundle())) got.push_back(e.path().filename().string());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, names);
  }
  util::testing::TempDir dir_;
};

TEST_F(StowawayConversion, PublishesTheLockAndDescriptionsInOneRename) {
  const std::string cran = "https://cran.example/";
  auto m = parsed({{"b", pkg("CRAN", cran, {{"Version", "2"}, {"Package", "b"}, {"Title", "Bee\n\nsecond"}})},
                   {"a", pkg("CRAN", cran, {{"Package", "a"}, {"Version", "1"}})}});
  std::string seen;
  auto st = QualifiedManifestToStowaway(nullptr, m, lockDir(), [&](int fd, const std::string& working) {
    seen = working;
    // The marker is created through the descriptor only. Finding it in the published directory
    // later shows that the callback's descriptor and the renamed directory are the same.
    int f = ::openat(fd, ".manstow", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (f < 0) return Status(Unexpected(errors::New("no marker")));
    ::close(f);
    return Status(Ok());
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(fs::path(seen).parent_path(), fs::path(bundle()));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(fs::path(seen).filename().string().rfind("stowaway.working.", 0), 0u);
  // Only the final name is left: the working directory was renamed, not copied.
  expectBundleHolds({"stowaway"});
  EXPECT_EQ(*util::ReadFile(lockDir() + "/stowaway.lock"),
            "StowawayFormat: 1.4\nStowawayVersion: 0.4.9.3\nRVersion: 4.2.2\nRepos: CRAN=https://cran.example/\n\n"
            "Package: a\nSource: CRAN\nVersion: 1\n\nPackage: b\nSource: CRAN\nVersion: 2\n");
  // The fields come out in name order although the manifest gave Version first, and the empty line
  // in Title is written as a dot.
  EXPECT_EQ(*util::ReadFile(lockDir() + "/desc/b"), "Package: b\nTitle: Bee\n .\n second\nVersion: 2\n");
  EXPECT_EQ(*util::ReadFile(lockDir() + "/desc/a"), "Package: a\nVersion: 1\n");
  EXPECT_TRUE(fs::exists(lockDir() + "/.manstow"));

  // Once there, it is never written over.
  auto again = QualifiedManifestToStowaway(nullptr, m, lockDir(), nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "The stowaway directory " + lockDir() + " already exists");
  expectBundleHolds({"stowaway"});
}

TEST_F(StowawayConversion, KeysThatAreNoFileNameWriteNothingAnywhere) {
  fs::create_directories(dir_.path() + "/x");
  // The keys cover a path that climbs out, a nested path, both dot names and the empty name. Each
  // is refused by the key test, before any file is opened under it.
  for (const std::string key : {"../../x/evil", "a/b", ".", "..", ""}) {
    SCOPED_TRACE(key);
    auto st = QualifiedManifestToStowaway(nullptr, parsed({{key, pkg("CRAN", "https://c/", {{"Package", "p"}})}}),
                                          lockDir(), nullptr);
    ASSERT_FALSE(st);
    // The message is wrapped twice: the outer part names the description directory, the inner one
    // the offending key.
    EXPECT_NE(st.error().Message().find("Cannot write DESCRIPTION data files to "), std::string::npos)
        << st.error().Message();
    EXPECT_NE(st.error().Message().find("Cannot write DESCRIPTION data for " + key + " to "), std::string::npos);
    // By the time the key is refused, the working directory and its lock file exist, so an empty
    // bundle shows that the cleanup ran.
    expectBundleHolds({});
  }
  EXPECT_TRUE(fs::is_empty(dir_.path() + "/x"));
}

// The callback moves the real directory away and puts a link to another directory under its name.
// The identity check before the rename then finds a different inode and refuses.
TEST_F(StowawayConversion, AWorkingDirectorySwappedForALinkIsNotPublishedNorWrittenThrough) {
  const std::string outside = dir_.path() + "/outside";
  fs::create_directories(outside);
  auto m = parsed({{"a", pkg("CRAN", "https://c/", {{"Package", "a"}})}});
  auto st = QualifiedManifestToStowaway(nullptr, m, lockDir(), [&](int fd, const std::string& working) {
    fs::rename(working, bundle() + "/moved");
    fs::create_directory_symlink(outside, working);
    // The descriptor still reaches the directory as created.
    int f = ::openat(fd, ".manstow", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (f >= 0) ::close(f);
    return Status(Ok());
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("the working directory was replaced"), std::string::npos)
      << st.error().Message();
  // The marker was written after the swap, so an empty target shows that the write did not go
  // through the link; the next line finds it in the moved directory.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::exists(bundle() + "/moved/.manstow"));
  EXPECT_FALSE(fs::exists(lockDir()));
}

// With no packages the lock is just its preamble, so the conversion reaches the callback and the
// error can come only from there. The random part of the directory name is unknown, so the message
// is checked by its prefix and its ending cause.
TEST_F(StowawayConversion, AFailingHookIsWrappedAndLeavesNoWorkingDirectory) {
  auto st = QualifiedManifestToStowaway(nullptr, parsed(nullptr), lockDir(), [](int, const std::string&) {
    return Status(Unexpected(errors::New("chown refused")));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("Cannot perform post-processing against working directory " + bundle() +
                                           "/stowaway.working.",
                                       0),
            0u)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find(": chown refused"), std::string::npos);
  expectBundleHolds({});
}

}  // namespace
}  // namespace halyard::builders::r
