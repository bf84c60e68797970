#include "job/mounts/mounts.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "config/configuration.h"
#include "job/jobutil/jobutil.h"
#include "util/fmt.h"

namespace halyard::job::mounts {
namespace {

namespace fs = std::filesystem;

TEST(MountsTest, AddChecksInOrder) {
  const struct {
    std::string from, to;
    std::string err;
  } cases[] = {
      {"", "rel", "cannot bind mount from an empty path"},
      {"rel", "", "cannot bind mount from relative path: rel"},
      {"/a", "", "cannot bind mount to an empty path"},
      {"/a", "b/c", "cannot bind mount to relative path: b/c"},
  };
  auto m = NewDefaultMounts();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto r = m->Add(c.from, c.to, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_EQ(m->Add("/a", "/b", false).value(), "/b");
  m->Lock();
  auto locked = m->Add("", "x", false);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "cannot bind mount from  to x (writable: false): mounts are locked");
  EXPECT_EQ(m->Add("/c", "/d", true).error().Message(),
            "cannot bind mount from /c to /d (writable: true): mounts are locked");
  EXPECT_EQ(m->Get(), (std::vector<mount>{{"/a", "/b", false}}));
}

TEST(MountsTest, NamedMountsWrapTheirCause) {
  config::Configuration c;
  c.Mount.appDir = "/mnt/app";
  auto m = NewDefaultMounts();
  ASSERT_TRUE(MountApplication(c, "/data/apps/1/2", *m));
  EXPECT_EQ(MountApplication(c, "apps/1", *m).error().Message(),
            "cannot configure content mount: cannot bind mount from relative path: apps/1");
  EXPECT_EQ(MountStowawayCache(c, "/cache", *m).error().Message(),
            "cannot configure read-only stowaway cache mount: cannot bind mount to an empty path");
  EXPECT_EQ(MountJobLogs("/jobs/1/k", "/mnt/job", *m).has_value(), true);
  EXPECT_EQ(m->Get().back(), (mount{"/jobs/1/k", "/mnt/job", true}));
}

TEST(MountsTest, ResolveAppliesEveryMountInOrder) {
  auto m = NewDefaultMounts();
  EXPECT_EQ(m->Resolve("/data/apps/1/app.R"), "/data/apps/1/app.R");
  ASSERT_TRUE(m->Add("/data/apps/1", "/mnt/app", true));
  ASSERT_TRUE(m->Add("/mnt/app/sub", "/other", true));
  const struct {
    std::string in, want;
  } cases[] = {
      {"/data/apps/1", "/mnt/app"},
      {"/data/apps/1/app.R", "/mnt/app/app.R"},
      {"/data/apps/1/sub/x", "/other/x"},  // the second mount applies to the first's result
      {"/data/apps", "/data/apps"},
      {"/data/apps/10", "/data/apps/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(m->Resolve(c.in), c.want);
  }
}

class fakeOwners final : public OwnersService {
 public:
  Result<Owners> NewOwnersForRuntime(int64_t appId, std::string_view user, std::string_view group) override {
    asked = Sprintf("%d %s %s", appId, std::string(user), std::string(group));
    Owners o;
    o.ProcessUser = {std::string(user), 0};
    return o;
  }
  std::string asked;
};

class dirPermissions final : public PermissionsManager {
 public:
  explicit dirPermissions(fs::path root) : root_(std::move(root)) {}
  Result<std::string> CreateWorkspaceDirectory(const Owners&) override {
    const fs::path p = root_ / ("halyardworkspace" + std::to_string(++n_));
    fs::create_directories(p);
    last = p.string();
    return last;
  }
  std::string last;

 private:
  fs::path root_;
  int n_ = 0;
};

class FinalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("mounts-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    c_.SQLite.Dir = "/var/lib/hl/db";
    c_.Server.DataDir = "/var/lib/hl";
    c_.Server.workspacesDir = (root_ / "halyard-workspaces").string();
    c_.Mount.emptyDir = "/mnt/empty";
    c_.Mount.tempDir = "/mnt/tmp";
  }
  void TearDown() override { fs::remove_all(root_); }
  Finalizer finalizer() { return Finalizer{owners_, permissions_, c_}; }

  fs::path root_;
  config::Configuration c_;
  fakeOwners owners_;
  dirPermissions permissions_{fs::temp_directory_path() / ("mounts-" + std::to_string(::getpid())) / "ws"};
};

TEST_F(FinalizeTest, MasksTempAndHomeRules) {
  const size_t configDirs = jobutil::FindConfigDirectories().size();
  const struct {
    std::string name;
    bool homeMounting;
    std::string runAs;
    std::string wantHome;
    std::optional<mount> homeMount;
  } cases[] = {
      {"home mounting, home missing", true, "nobody", "/home", mount{"/mnt/tmp", "/home", true}},
      {"home mounting, home present", true, "root", "/home", mount{"/root", "/home", true}},
      {"no home mounting, home missing", false, "nobody", "/mnt/tmp", std::nullopt},
      {"no home mounting, home present", false, "root", "/root", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c_.Applications.HomeMounting = tc.homeMounting;
    auto m = NewDefaultMounts();
    auto dirs = FinalizeMounts(finalizer(), *m, 7, tc.runAs);
    ASSERT_TRUE(dirs) << dirs.error().Message();
    EXPECT_EQ(owners_.asked, "7 " + tc.runAs + " " + tc.runAs);
    EXPECT_EQ(*dirs, (FinalDirs{"/mnt/tmp", permissions_.last, tc.wantHome}));
    const auto& got = m->Get();
    ASSERT_EQ(got.size(), 4 + configDirs + (tc.homeMount ? 1 : 0));
    EXPECT_EQ(got[0], (mount{"/mnt/empty", "/var/lib/hl/db", true}));
    EXPECT_EQ(got[1], (mount{"/mnt/empty", "/var/lib/hl", true}));
    EXPECT_EQ(got[2 + configDirs], (mount{permissions_.last, "/mnt/tmp", true}));
    EXPECT_EQ(got[3 + configDirs], (mount{"/mnt/empty", c_.Server.workspacesDir, true}));
    if (tc.homeMount) {
      EXPECT_EQ(got.back(), *tc.homeMount);
    }
    EXPECT_FALSE(m->Add("/x", "/y", true));  // locked
  }
}

TEST_F(FinalizeTest, FailureAfterTheWorkspaceRemovesIt) {
  auto m = NewDefaultMounts();
  auto dirs = FinalizeMounts(finalizer(), *m, 7, "no-such-user-here");
  ASSERT_FALSE(dirs);
  EXPECT_EQ(dirs.error().Message(), "user: unknown user no-such-user-here");
  EXPECT_FALSE(fs::exists(permissions_.last));
  EXPECT_TRUE(m->Add("/x", "/y", true));  // left unlocked

  auto n = NewDefaultMounts();
  EXPECT_FALSE(FinalizeNoMounts(finalizer(), *n, 7, "no-such-user-here"));
  EXPECT_FALSE(fs::exists(permissions_.last));
}

TEST_F(FinalizeTest, NoMountsUsesTheWorkspaceTwice) {
  auto m = NewDefaultMounts();
  auto dirs = FinalizeNoMounts(finalizer(), *m, 0, "nobody");
  ASSERT_TRUE(dirs) << dirs.error().Message();
  EXPECT_EQ(*dirs, (FinalDirs{permissions_.last, permissions_.last, permissions_.last}));
  EXPECT_TRUE(m->Get().empty());
  EXPECT_FALSE(m->Add("/x", "/y", true));
}

class unsupported final : public MountManager {
 public:
  Result<std::string> Add(std::string_view, std::string_view to, bool) override { return std::string(to); }
  const std::vector<mount>& Get() const override { return none_; }
  void Lock() override { locked = true; }
  bool MountSupported() const override { return false; }
  std::string Resolve(std::string_view p) const override { return std::string(p); }
  bool locked = false;

 private:
  std::vector<mount> none_;
};

TEST_F(FinalizeTest, WithoutMountSupportOnlyLocks) {
  for (auto fn : {FinalizeMounts, FinalizeNoMounts}) {
    unsupported m;
    auto dirs = fn(finalizer(), m, 7, "nobody");
    ASSERT_TRUE(dirs);
    EXPECT_EQ(*dirs, FinalDirs{});
    EXPECT_TRUE(m.locked);
    EXPECT_TRUE(permissions_.last.empty());
  }
}

}  // namespace
}  // namespace halyard::job::mounts
