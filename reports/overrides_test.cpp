/*
 * Exercises the overrides store against real files in a temporary folder, from single reads and
 * writes up to concurrent writers and a full disk. Tests write a variant's files directly, or go
 * through Create and Set, then compare what the manager returns with what is on disk. The version
 * number ties the cases together: it starts at 0, rises by one for each successful Set, Copy or
 * Import checked here, and stays put when one fails. Export and import tests add a separate output
 * directory, and the last fixture swaps the folder for a tiny mounted file system.
 */
#include "reports/overrides.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "util/file_info.h"
#include "util/testing/fs.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;

// Opening for output without append truncates, so a second put on the same path replaces the
// earlier content instead of adding to it.
void put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A missing file becomes nullopt while an empty file becomes an empty string, so tests can compare
// the optional directly and tell a removed file from a blank one.
std::optional<std::string> read(const std::string& path) {
  auto r = util::ReadFile(path);
  if (!r) return std::nullopt;
  return *r;
}

class VariantOverrides : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }

  std::string variant(const std::string& id) const { return root_ + "/" + id; }
  std::string file(const std::string& id, std::string_view name) const { return variant(id) + "/" + std::string(name); }
  // Returns -1 when Get fails. Expected versions start at 0, so a failed read shows up as a plain
  // mismatch instead of a dereferenced error.
  int64_t version(const std::string& id) const {
    auto got = mgr_.Get(id);
    return got ? got->first.Version : -1;
  }

  // Declaration order matters: root_ is built from tmp_, and mgr_ from root_. The manager is
  // therefore constructed before SetUp creates the directory it works in.
  util::testing::TempDir tmp_;
  std::string root_ = tmp_ / "overrides";
  OverridesManager mgr_{root_, nullptr};
};

TEST_F(VariantOverrides, GetHonoursThePairAndStandaloneParameters) {
  struct Case {
    const char* name;
    std::optional<std::string> rds, json, params;
    // Read only when wantErr is null, because the error cases leave the loop body early.
    bool wantHas;
    const Error* wantErr;
  };
  const std::vector<Case> cases = {
      {"pair", "R", "{}", std::nullopt, true, nullptr},
      {"params only", std::nullopt, std::nullopt, "{\"n\":1}", true, nullptr},
      {"rds without json", "R", std::nullopt, std::nullopt, false, &ErrOnlyRDSOverrides},
      {"rds with empty json", "R", "", std::nullopt, false, &ErrOnlyRDSOverrides},
      {"json without rds", std::nullopt, "{}", std::nullopt, false, &ErrOnlyJSONOverrides},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, false, nullptr},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh id for each case, "1" to "6", keeps one case's files out of the next one's
    // directory.
    const std::string id = std::to_string(++n);
    ASSERT_TRUE(mgr_.Create(id));
    // Replaces the 0 that Create stored, so the 3 checked below can only have come from the file.
    put(file(id, kOverridesVersionFile), "3");
    if (tc.rds) put(file(id, kOverridesRDSFile), *tc.rds);
    if (tc.json) put(file(id, kOverridesJSONFile), *tc.json);
    if (tc.params) put(file(id, kParamsJSONFile), *tc.params);
    auto got = mgr_.Get(id);
    if (tc.wantErr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), *tc.wantErr));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->second, tc.wantHas);
    EXPECT_EQ(got->first.Id, id);
    EXPECT_EQ(got->first.Version, 3);
    if (tc.wantHas) {
      // With a pair but no parameters file, the parameters read back as an empty string and not as
      // an error.
      EXPECT_EQ(got->first.ParamsJSON, tc.params.value_or(""));
    }
  }
}

TEST_F(VariantOverrides, MissingDirectoryAndBadVersionAreErrors) {
  // Has reports a missing variant as a successful false, whereas Get below turns the same state
  // into a not-found error.
  EXPECT_FALSE(*mgr_.Has("9"));
  auto missing = mgr_.Get("9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error()));

  ASSERT_TRUE(mgr_.Create("9"));
  EXPECT_TRUE(*mgr_.Has("9"));
  EXPECT_EQ(*read(file("9", kOverridesVersionFile)), "0");
  EXPECT_EQ(fs::status(variant("9")).permissions(), fs::perms::owner_all);
  put(file("9", kParamsJSONFile), "{}");
  // A second Create must fail with EEXIST and leave the directory as it was; the parameters
  // written just before prove that nothing was cleared.
  auto again = mgr_.Create("9");
  ASSERT_FALSE(again);
  EXPECT_EQ(util::ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(*read(file("9", kParamsJSONFile)), "{}");

  // Only a bare integer counts as a version: a quoted number, a fraction, a word and an empty file
  // are each rejected. Set must fail as well, since it has no valid number to count up from.
  for (const char* bad : {"\"2\"", "2.5", "two", ""}) {
    SCOPED_TRACE(bad);
    put(file("9", kOverridesVersionFile), bad);
    EXPECT_FALSE(mgr_.Get("9"));
    Overrides o{"9", "", "", 0, "{}"};
    EXPECT_FALSE(mgr_.Set(o));
  }
}

TEST_F(VariantOverrides, SetStoresParametersAloneOrTheWholePairAndBumpsTheVersion) {
  struct Case {
    const char* name;
    // Id stays empty in the table and is filled in by the loop, once the case has its directory.
    Overrides in;
    std::optional<std::string> wantRDS, wantJSON, wantParams;
    const Error* wantErr;
  };
  // Each case starts from a stored pair and parameter values at version 4.
  const std::vector<Case> cases = {
      {"params and pair", {"", "R2", "J2", 0, "P2"}, "R", "J", "P2", nullptr},
      {"pair", {"", "R2", "J2", 0, ""}, "R2", "J2", "P", nullptr},
      {"empty", {"", "", "", 0, ""}, std::nullopt, std::nullopt, "P", nullptr},
      {"half rds", {"", "R2", "", 0, ""}, "R", "J", "P", &ErrOnlyRDSOverrides},
      {"half json", {"", "", "J2", 0, ""}, "R", "J", "P", &ErrOnlyJSONOverrides},
  };
  int n = 0;
  // Copied by value because the loop sets in.Id and Set writes the new version back into the
  // object, while the table is const.
  for (auto tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = std::to_string(++n);
    ASSERT_TRUE(mgr_.Create(id));
    put(file(id, kOverridesRDSFile), "R");
    put(file(id, kOverridesJSONFile), "J");
    put(file(id, kParamsJSONFile), "P");
    put(file(id, kOverridesVersionFile), "4");
    tc.in.Id = id;
    auto st = mgr_.Set(tc.in);
    if (tc.wantErr) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(errors::Is(st.error(), *tc.wantErr));
      EXPECT_EQ(version(id), 4);
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      // The caller passed Version 0, yet gets 5 back: the new number comes from the stored 4, not
      // from the argument.
      EXPECT_EQ(tc.in.Version, 5);
      EXPECT_EQ(*read(file(id, kOverridesVersionFile)), "5");
      EXPECT_EQ(fs::status(file(id, kOverridesVersionFile)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    // Comparing optionals also checks removal. In the "empty" case both pair files must be gone,
    // while the parameters keep "P".
    EXPECT_EQ(read(file(id, kOverridesRDSFile)), tc.wantRDS);
    EXPECT_EQ(read(file(id, kOverridesJSONFile)), tc.wantJSON);
    EXPECT_EQ(read(file(id, kParamsJSONFile)), tc.wantParams);
    // Nothing is left beside the files but the lock.
    for (const auto& e : fs::directory_iterator(variant(id))) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

TEST_F(VariantOverrides, CopyCreatesOrClearsTheTarget) {
  ASSERT_TRUE(mgr_.Create("1"));
  Overrides src{"1", "R", "J", 0, ""};
  ASSERT_TRUE(mgr_.Set(src));

  ASSERT_TRUE(mgr_.Copy("1", "2"));
  auto copied = mgr_.Get("2");
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->second);
  EXPECT_EQ(copied->first.RDS, "R");
  EXPECT_EQ(copied->first.JSON, "J");
  EXPECT_EQ(copied->first.Version, 1);
  // The source stays at version 1, so reaching 2 here shows that the target counts its own
  // versions instead of taking over the source's.
  ASSERT_TRUE(mgr_.Copy("1", "2"));
  EXPECT_EQ(version("2"), 2);

  // Copying from a variant that does not exist succeeds and removes the target, leaving the target
  // in the same state as the source.
  ASSERT_TRUE(mgr_.Copy("404", "2"));
  EXPECT_FALSE(*mgr_.Has("2"));
}

// Adds an output directory and a variant "5" that exists but holds neither a pair nor parameters,
// so its version is still 0.
class OverridesExport : public VariantOverrides {
 protected:
  void SetUp() override {
    VariantOverrides::SetUp();
    fs::create_directories(out_);
    ASSERT_TRUE(mgr_.Create("5"));
  }
  std::string out_ = tmp_ / "out";
};

TEST_F(OverridesExport, WritesParametersWithAnEmptyPairOwnedByTheProcess) {
  Overrides o{"5", "", "", 0, "{\"n\":2}"};
  ASSERT_TRUE(mgr_.Set(o));
  // Handing files to uid and gid 65534 requires the privilege to change ownership, unless the test
  // already runs as that user.
  ASSERT_TRUE(mgr_.Export("5", out_, 65534, 65534));
  EXPECT_EQ(*read(out_ + "/.hlx.parameters.json"), "{\"n\":2}");
  EXPECT_EQ(*read(out_ + "/.overrides.rds"), "");
  EXPECT_EQ(*read(out_ + "/.overrides.json"), "");
  EXPECT_FALSE(fs::exists(out_ + "/.version.json"));
  struct stat st {};
  ASSERT_EQ(::stat((out_ + "/.overrides.rds").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out_)) ++count;
  // Exactly the parameters and the two empty pair files; a leftover temporary file would raise the
  // count.
  EXPECT_EQ(count, 3u);
}

TEST_F(OverridesExport, NothingStoredWritesNothing) {
  // Two different ways of having nothing: "5" has a directory without content, "404" has no
  // directory at all. Both count as success.
  ASSERT_TRUE(mgr_.Export("5", out_, 65534, 65534));
  ASSERT_TRUE(mgr_.Export("404", out_, 65534, 65534));
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(OverridesExport, ReplacesALinkPlantedInTheOutputDirectoryWithoutFollowingIt) {
  Overrides o{"5", "RDS-BYTES", "{}", 0, ""};
  ASSERT_TRUE(mgr_.Set(o));
  const std::string victim = tmp_ / "victim";
  put(victim, "keep");
  fs::create_symlink(victim, out_ + "/.overrides.rds");
  // Writing through the link would overwrite the victim file. Export has to put a regular file in
  // the link's place, so "keep" survives and the new bytes land in the output directory.
  ASSERT_TRUE(mgr_.Export("5", out_, 65534, 65534));
  EXPECT_EQ(*read(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(out_ + "/.overrides.rds"));
  EXPECT_EQ(*read(out_ + "/.overrides.rds"), "RDS-BYTES");
}

TEST_F(OverridesExport, ImportNeedsTheMarkerAndRefusesLinks) {
  put(out_ + "/.overrides.rds", "R");
  put(out_ + "/.overrides.json", "J");
  auto closer = mgr_.NewImportCloser("5", out_);
  // Without the .overrides.saved marker, Close succeeds but imports nothing, even though both pair
  // files are present. The same closer is closed again below, after the marker appears.
  ASSERT_TRUE(closer->Close());
  EXPECT_FALSE(mgr_.Get("5")->second);
  EXPECT_EQ(version("5"), 0);

  put(out_ + "/.overrides.saved", "");
  ASSERT_TRUE(closer->Close());
  auto got = mgr_.Get("5");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.RDS, "R");
  EXPECT_EQ(got->first.Version, 1);
  // The marker survives the import, which is why the later Import calls on this directory still
  // find it.
  EXPECT_TRUE(fs::exists(out_ + "/.overrides.saved"));

  // Into a variant that has no directory yet.
  ASSERT_TRUE(mgr_.Import("6", out_));
  EXPECT_EQ(version("6"), 1);

  const std::string secret = tmp_ / "secret";
  put(secret, "server-only");
  fs::remove(out_ + "/.overrides.json");
  fs::create_symlink(secret, out_ + "/.overrides.json");
  auto linked = mgr_.Import("5", out_);
  ASSERT_FALSE(linked);
  // ELOOP is what open reports when O_NOFOLLOW meets a symbolic link. The rejected import must
  // leave the earlier "J" and version 1 in place.
  EXPECT_EQ(util::ErrnoOf(linked.error()), ELOOP);
  EXPECT_EQ(mgr_.Get("5")->first.JSON, "J");
  EXPECT_EQ(version("5"), 1);
}

TEST_F(VariantOverrides, WritersOfOneVariantNeverLoseAVersion) {
  ASSERT_TRUE(mgr_.Create("8"));
  constexpr int kEach = 150;
  // Aborts on failure because a gtest ASSERT would only return from the lambda and let the test
  // carry on.
  auto bump = [this] {
    for (int i = 0; i < kEach; ++i) {
      Overrides o{"8", "", "", 0, "{\"i\":" + std::to_string(i) + "}"};
      if (!mgr_.Set(o)) std::abort();
    }
  };
  // Another process, through the lock file, and a second thread here.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child builds its own manager, so it shares nothing with the parent but the files. It
    // leaves through _exit, which skips destructors that would otherwise delete the parent's
    // temporary folder.
    OverridesManager other(root_, nullptr);
    for (int i = 0; i < kEach; ++i) {
      Overrides o{"8", "R", "J", 0, ""};
      if (!other.Set(o)) ::_exit(1);
    }
    ::_exit(0);
  }
  std::thread t(bump);
  bump();
  t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Create stores 0 and three writers add 150 each, so the result must be 450. Two writers reading
  // the same old number would leave it lower.
  EXPECT_EQ(version("8"), 3 * kEach);
}

// A tmpfs of a few pages mounted inside the test's own folder.
class OverridesFullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    // Mounting needs privileges, so the test is skipped where they are absent. TearDown still runs
    // after a skip, and mounted_ tells it whether there is anything to unmount.
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=32k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    // The lazy unmount succeeds even while something still holds the mount, and it comes before
    // tmp_ is destroyed and its folder removed.
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  util::testing::TempDir tmp_;
  std::string root_ = tmp_ / "small";
  bool mounted_ = false;
};

TEST_F(OverridesFullDisk, AFailedSetLeavesTheStoredPairWhole) {
  OverridesManager mgr(root_, nullptr);
  ASSERT_TRUE(mgr.Create("3"));
  Overrides first{"3", std::string(4096, 'r'), std::string(4096, 'j'), 0, ""};
  ASSERT_TRUE(mgr.Set(first));
  // The 64 KiB JSON alone is twice the 32 KiB mount, so this Set cannot succeed. The 8 KiB RDS may
  // well fit, so replacing the files one at a time could leave a new RDS beside the old JSON.
  Overrides big{"3", std::string(8192, 'R'), std::string(64 * 1024, 'J'), 0, ""};
  auto st = mgr.Set(big);
  ASSERT_FALSE(st);
  EXPECT_EQ(util::ErrnoOf(st.error()), ENOSPC);
  auto got = mgr.Get("3");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->second);
  EXPECT_EQ(got->first.RDS, first.RDS);
  EXPECT_EQ(got->first.JSON, first.JSON);
  EXPECT_EQ(got->first.Version, 1);
}

}  // namespace
}  // namespace halyard::reports
