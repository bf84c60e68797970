#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "job/sandbox/testing/install_root.h"
#include "python/cache_janitor.h"
#include "python/env_janitor.h"
#include "store/audit.h"
#include "store/testing/content_test_fixture.h"
#include "util/channel.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"
#include "zqlog/test_support.h"

namespace halyard::python {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets the modification time of path itself (a link's own) hours ago.
void Age(const std::string& path, double hours) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // Whole seconds only: 49 hours subtracts 176400.
  times[0].tv_sec -= static_cast<time_t>(hours * 3600);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Age comes last because creating bin inside the directory renews its modification time. Only the
// top directory is aged; bin and bin/python keep the present time, and the sweep is still expected
// to treat the environment as old.
void MakeDir(const std::string& path, double hours) {
  fs::create_directories(path);
  util::testing::WriteFile(path + "/bin/python", "#!/bin/sh\n", 0755);
  Age(path, hours);
}

// The target isn't checked, so a link may be made to something that does not exist yet. Age then
// dates the link and leaves its target alone.
void MakeLink(const std::string& target, const std::string& path, double hours) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  Age(path, hours);
}

// Uses lstat so that a dangling link, or a link to itself, counts as existing. A check that
// follows links would report such a name as gone although it is still there.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Lays out three sibling folders in the test's temporary directory: bundles, environments, and an
// outside tree that no sweep may change. Debug output goes to memory, where the tests search it.
class EnvironmentJanitorTest : public store::testing::ContentTest {
 protected:
  void SetUp() override {
    // Skipping here leaves the base fixture without a store, yet TearDown still runs; hence the
    // null check there.
    if (::geteuid() != 0) GTEST_SKIP() << "the janitors run as root";
    ContentTest::SetUp();
    apps_ = TempDir() + "/apps";
    envs_ = TempDir() + "/python-environments";
    outside_ = TempDir() + "/outside";
    fs::create_directories(apps_);
    fs::create_directories(envs_);
    out_ = std::make_shared<zqlog::testing::MemoryWriter>();
    logger_ = zqlog::testing::NewTestLogger(out_, zqlog::LogLevelDebug);
    // Region debug output is switched on for the process, so TearDown has to switch it off again
    // for later tests.
    zqlog::Enable(kRegion);
    cleanup_ = NewCleanupStore(store_);
  }
  void TearDown() override {
    zqlog::Disable(kRegion);
    if (store_ != nullptr) ContentTest::TearDown();
  }

  // A bundle with a Python version and its directory; returns the directory.
  std::string PythonBundle() {
    // The app is made on first use and shared by all later bundles of the same test.
    if (app_.Id == 0) app_ = NewApp("py");
    store::BundleRecord b;
    b.AppId = app_.Id;
    b.PyVersion = store::NullString{"3.11.2", true};
    Status s = store::CreateBundleRecord(*store_, b);
    EXPECT_TRUE(s) << s.error().Message();
    // The directory is named after the app and bundle ids, so the record must be created first:
    // bundle 2 of app 1 lives in apps/1/2. It must match the layout in which the sweep looks for
    // links.
    const std::string dir = apps_ + "/" + std::to_string(app_.Id) + "/" + std::to_string(b.Id.Int64());
    fs::create_directories(dir);
    return dir;
  }
  std::vector<std::string> AuditedPaths() {
    store::GetAuditLogsParams p;
    // At most 100 entries come back, oldest first; a test that retires more would need a higher
    // limit.
    p.Limit = 100;
    p.AscOrder = true;
    auto logs = store::GetAuditLogs(*store_, p);
    EXPECT_TRUE(logs) << logs.error().Message();
    std::vector<std::string> out;
    for (const auto& e : *logs) {
      // Checked for each entry in the log, so this helper also fails if some other action was
      // audited during the test.
      EXPECT_EQ(e.Action, "remove_python_environment");
      EXPECT_EQ(e.UserDescription, "Python environment janitor");
      out.push_back(e.EventDescription);
    }
    return out;
  }
  CleanupResult Sweep(CleanupStore& s) {
    return CleanupEnvironments(zqlog::DebugLogger(logger_, kRegion), s, apps_, envs_);
  }

  static constexpr zqlog::ProductRegion kRegion = 27;
  store::AppRecord app_;
  std::string apps_, envs_, outside_;
  std::shared_ptr<zqlog::testing::MemoryWriter> out_;
  std::shared_ptr<zqlog::LoggerImpl> logger_;
  std::shared_ptr<CleanupStore> cleanup_;
};

// Runs a step between the listing of the environments and their
// retirement: the store read comes in between.
class hookedStore final : public CleanupStore {
 public:
  hookedStore(std::shared_ptr<CleanupStore> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  Result<std::vector<store::BundleRecord>> GetAllBundlesWithPython() override {
    // The hook runs before the read, when the environments have been listed but nothing has been
    // retired yet.
    hook_();
    return inner_->GetAllBundlesWithPython();
  }
  void AuditRemovedEnvironment(const std::string& path) override { inner_->AuditRemovedEnvironment(path); }

 private:
  std::shared_ptr<CleanupStore> inner_;
  std::function<void()> hook_;
};

// Builds one tree that holds each case side by side and sweeps it once, so the cases also show
// that one environment's fate doesn't affect its neighbours. The ages 49 and 47 lie one hour on
// each side of the 48-hour limit, which leaves room for a slow run.
TEST_P(EnvironmentJanitorTest, RetiresOnlyUnusedEnvironmentsOlderThanTwoDays) {
  const std::string pip = envs_ + "/pip/3.11.2";
  // Used through a bundle's python/env link, and through a python link to a
  // link whose target is then committed.
  MakeDir(pip + "/used", 49);
  const std::string a = PythonBundle();
  fs::create_directories(a + "/python");
  MakeLink(pip + "/used", a + "/python/env", 49);
  MakeDir(pip + "/target", 49);
  // The bundle's python link leads to alias, and alias leads to target. Both are 49 hours old and
  // must stay, so each step of the chain has to count as used, not just its end.
  MakeLink(pip + "/target", pip + "/alias", 49);
  MakeLink(pip + "/alias", PythonBundle() + "/python", 49);
  // A bundle whose python is a regular file exposes nothing.
  util::testing::WriteFile(PythonBundle() + "/python", "not a link");
  MakeDir(pip + "/old", 49);
  MakeDir(pip + "/fresh", 47);
  MakeDir(pip + "/with blanks", 49);
  // Two dots inside a name are harmless; only a whole component ".." would lead out of the
  // directory.
  MakeDir(pip + "/a..b", 49);
  // One unused name as a link under pip and a directory under a cache name.
  MakeDir(envs_ + "/cache1/pip/3.11.2/twice", 49);
  MakeLink(envs_ + "/cache1/pip/3.11.2/twice", pip + "/twice", 49);
  MakeDir(envs_ + "/uv/3.12.1/uvenv", 49);
  // A leading underscore keeps a name out of the sweep, here at the level of an environment and on
  // the next line at the top of the tree.
  MakeDir(pip + "/_work", 49);
  MakeDir(envs_ + "/_packages_cache/pip/3.11.2/http", 49);
  // A FIFO is neither a directory nor a link, so it stays however old it is.
  ASSERT_EQ(::mkfifo((pip + "/fifo").c_str(), 0644), 0);
  Age(pip + "/fifo", 49);

  CleanupResult r = Sweep(*cleanup_);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front().Message();

  struct Case {
    std::string path;
    bool retired;
  } cases[] = {
      {"pip/3.11.2/used", false},      {"pip/3.11.2/target", false},        {"pip/3.11.2/alias", false},
      {"pip/3.11.2/old", true},        {"pip/3.11.2/fresh", false},         {"pip/3.11.2/with blanks", true},
      {"pip/3.11.2/a..b", true},       {"pip/3.11.2/twice", true},          {"cache1/pip/3.11.2/twice", true},
      {"uv/3.12.1/uvenv", true},       {"pip/3.11.2/_work", false},         {"_packages_cache/pip/3.11.2/http", false},
      {"pip/3.11.2/fifo", false},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Exists(envs_ + "/" + c.path), !c.retired);
    if (c.retired) want.push_back(envs_ + "/" + c.path);
  }
  // Retirement order depends on the listing and the passes, so both lists are sorted before they
  // are compared. The order that matters is checked separately below.
  std::sort(want.begin(), want.end());
  std::vector<std::string> got = r.retired;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  // The link went in the first pass, before its directory.
  auto at = [&](const std::string& p) { return std::find(r.retired.begin(), r.retired.end(), p); };
  // Both iterators point into r.retired, so the comparison is one of positions. An entry that is
  // absent would give the end iterator, but the list comparison above has already reported that.
  EXPECT_LT(at(pip + "/twice"), at(envs_ + "/cache1/pip/3.11.2/twice"));
  std::vector<std::string> audited = AuditedPaths();
  // One audit entry per retired path: neither the skipped environments nor a link's target may add
  // one.
  ASSERT_EQ(audited.size(), want.size());
  EXPECT_EQ(std::count(audited.begin(), audited.end(), "Removed unused python environment " + pip + "/old"), 1);
  EXPECT_FALSE(Exists(envs_ + "/_deleted"));
  EXPECT_THAT(out_->Text(), HasSubstr("Skipping recently used environment: " + pip + "/fresh"));
  EXPECT_THAT(out_->Text(), HasSubstr("Retiring unused environment: " + pip + "/old"));
}

// The live environment is 49 hours old and has no link, so a finished sweep would retire it. That
// it survives shows that the sweep stopped: with one bundle's links unknown, no environment can be
// called unused.
TEST_P(EnvironmentJanitorTest, UnreadableBundleDirectoryEndsTheSweepBeforeAnyRetirement) {
  MakeDir(envs_ + "/pip/3.11.2/live", 49);
  const std::string dir = PythonBundle();
  // The bundle directory is still empty, which a plain remove requires. Its path is then free for
  // the link.
  fs::remove(dir);
  // Every lookup below a link to itself fails with ELOOP, not ENOENT.
  ASSERT_EQ(::symlink(dir.c_str(), dir.c_str()), 0);
  CleanupResult r = Sweep(*cleanup_);
  // A single error is expected, naming the bundle directory, so the log tells which one to repair.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_THAT(r.errors[0].Message(), HasSubstr("reading the environment link of " + dir));
  EXPECT_THAT(r.errors[0].Message(), HasSubstr("too many levels of symbolic links"));
  EXPECT_TRUE(r.retired.empty());
  EXPECT_TRUE(Exists(envs_ + "/pip/3.11.2/live"));
}

TEST_P(EnvironmentJanitorTest, DirectorySwappedForALinkBeforeRetirementChangesNothingOutside) {
  // The two paths put the later swap at different depths: a cache name at the top of the tree, and
  // a version directory below pip.
  for (std::string rel : {"cache2/pip/3.11.2/victim", "pip/3.9.0/victim"}) {
    MakeDir(envs_ + "/" + rel, 49);
    // The outside tree repeats the same relative paths with the same age. A sweep that followed
    // the swapped link would therefore find a victim old enough to retire.
    MakeDir(outside_ + "/" + rel, 49);
  }
  hookedStore swapping(cleanup_, [&] {
    for (std::string swapped : {"cache2", "pip/3.9.0"}) {
      // The whole directory goes, so after the swap the victim's listed path resolves only through
      // the link.
      fs::remove_all(envs_ + "/" + swapped);
      ASSERT_EQ(::symlink((outside_ + "/" + swapped).c_str(), (envs_ + "/" + swapped).c_str()), 0);
    }
  });
  CleanupResult r = Sweep(swapping);
  // The swap is no error: the path no longer leads to a directory inside the tree, so it is passed
  // over and the sweep goes on.
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.retired.empty());
  EXPECT_TRUE(Exists(outside_ + "/cache2/pip/3.11.2/victim/bin/python"));
  EXPECT_TRUE(Exists(outside_ + "/pip/3.9.0/victim/bin/python"));
}

TEST_P(EnvironmentJanitorTest, EnvironmentReusedByABuildAfterTwoDaysStays) {
  // The build needs the exact version of the host's interpreter; an empty string means there is
  // none to use.
  const std::string version = job::sandbox::testing::SystemPythonVersion();
  if (version.empty()) GTEST_SKIP() << "no /usr/bin/python3";
  const std::string script = fs::path(HALYARD_SOURCE_DIR) / "share/python/build_environment.py";
  // Runs the real build script in a bundle directory, with the settings as JSON on stdin and both
  // output streams in build.log. The log is overwritten by each build, so it holds the latest one
  // only.
  auto build = [&](const std::string& bundle) {
    fs::create_directories(bundle);
    const std::string in = R"({"PyVersion":")" + version + R"(","EnvironmentCacheDir":")" + envs_ + R"("})";
    util::testing::WriteFile(TempDir() + "/in.json", in);
    const std::string cmd = "cd '" + bundle + "' && /usr/bin/python3 '" + script + "' < '" + TempDir() +
                            "/in.json' > '" + TempDir() + "/build.log' 2>&1";
    // Returns from the lambda alone when the build fails; the test body carries on, and the
    // failure is still recorded.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << util::testing::ReadFile(TempDir() + "/build.log");
  };
  build(TempDir() + "/first");
  // The bundle's link holds the path of the shared environment, which is the one to age.
  const std::string env = fs::read_symlink(TempDir() + "/first/python/env");
  Age(env, 49);
  // The second bundle has no record, so nothing but the reuse protects it.
  build(TempDir() + "/second");
  // Confirms that the second build really took the aged environment. Had it made a new one, the
  // checks below would prove nothing about reuse.
  ASSERT_THAT(util::testing::ReadFile(TempDir() + "/build.log"), HasSubstr("Reusing environment " + env));
  CleanupResult r = Sweep(*cleanup_);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.retired.empty());
  EXPECT_TRUE(Exists(env + "/bin/python"));
  // The log line shows why the environment stayed: it counted as recently used, so the reuse must
  // have renewed its 49-hour-old time.
  EXPECT_THAT(out_->Text(), HasSubstr("Skipping recently used environment: " + env));
}

// A TEST_P suite runs only once it is instantiated; without this line none of the tests above
// would run.
HALYARD_INSTANTIATE_SQLITE_ONLY(EnvironmentJanitorTest);

// Records each run and answers with a fixed outcome.
class recordingUv final : public UvRunner {
 public:
  commands::RunResult Prune(const std::string& program, const std::string& cacheDir) override {
    runs.emplace_back(program, cacheDir);
    return {"", "", Ok()};
  }
  // Pairs of program and cache directory in call order, so a test can check the order as well as
  // the choice.
  std::vector<std::pair<std::string, std::string>> runs;
};

// Needs no store, as this sweep works from the directory tree alone. SetUp only computes the paths
// and doesn't create the cache root; the tests do so by writing files.
class PackageCacheJanitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the janitors run as root";
    envs_ = tmp_ / "python-environments";
    cache_ = envs_ + "/_packages_cache";
    out_ = std::make_shared<zqlog::testing::MemoryWriter>();
    logger_ = zqlog::testing::NewTestLogger(out_, zqlog::LogLevelDebug);
    zqlog::Enable(kRegion);
  }
  void TearDown() override { zqlog::Disable(kRegion); }

  // Ages the file itself; the directories above it keep the present time.
  void File(const std::string& rel, double hours) {
    util::testing::WriteFile(cache_ + "/" + rel, "x");
    Age(cache_ + "/" + rel, hours);
  }
  // An empty uvExecutable means that no program was configured, which leaves the choice to the
  // sweep.
  PackageCacheResult Sweep(Duration maxAge, UvRunner& uv, const std::string& uvExecutable = "") {
    return CleanupPackageCaches(zqlog::DebugLogger(logger_, kRegion), envs_, uvExecutable, maxAge, uv);
  }

  static constexpr zqlog::ProductRegion kRegion = 27;
  util::testing::TempDir tmp_;
  std::string envs_, cache_;
  std::shared_ptr<zqlog::testing::MemoryWriter> out_;
  std::shared_ptr<zqlog::LoggerImpl> logger_;
};

TEST_F(PackageCacheJanitorTest, MissingCacheRootIsNoError) {
  recordingUv uv;
  PackageCacheResult r = Sweep(Duration(24h), uv);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.pruned.empty());
  EXPECT_THAT(out_->Text(), HasSubstr("Package cache root does not exist: " + cache_));
}

// Files that share a stem, such as x and x.body, live or go together: one old member is enough to
// remove both. Two pairs cover both directions, with the old file once being the bare stem and
// once the .body.
TEST_F(PackageCacheJanitorTest, PrunesStaleStemsAndLeavesTheRest) {
  const int day = 24;
  File("pip/3.11/http/ab/x", 10 * day);
  File("pip/3.11/http/ab/x.body", 1);
  File("pip/3.11/http/ab/y", 1);
  File("pip/3.11/http/ab/y.body", 10 * day);
  // Its name starts with x but its stem is xy, so it must not be taken along when x goes. A test
  // by prefix alone would remove it.
  File("pip/3.11/http/ab/xy", 1);
  File("pip/3.11/http/cd/fresh", 1);
  // Underscore names are left alone, here below a version and on the next line as the version
  // itself.
  File("pip/3.11/_skip/old", 10 * day);
  File("pip/_3.10/old", 10 * day);
  // The same layout one level deeper, under a build name, has to be swept too.
  File("build1/pip/3.12/wheels/old.whl", 10 * day);
  // 181 and 150 days lie on either side of the 180-day default used when the age is zero. Both are
  // well past one week.
  File("pip/3.11/half-year", 181 * day);
  File("pip/3.11/five-months", 150 * day);
  // FIFOs and sockets are left alone, however old.
  ASSERT_EQ(::mkfifo((cache_ + "/pip/3.11/http/ab/x.fifo").c_str(), 0644), 0);
  Age(cache_ + "/pip/3.11/http/ab/x.fifo", 10 * day);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = cache_ + "/pip/3.11/http/ab/x.sock";
  // sun_path is a short fixed array. snprintf cuts a longer path instead of writing past it; the
  // socket would then get another name and the Age call below would fail.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  // Binding creates the socket file, and closing the descriptor leaves it in place for the sweep
  // to meet.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  Age(sockPath, 10 * day);

  struct Case {
    const char* name;
    Duration maxAge;
    std::vector<std::string> gone, kept;
  } cases[] = {
      {"a week", Duration(24h * 7),
       {"pip/3.11/http/ab/x", "pip/3.11/http/ab/x.body", "pip/3.11/http/ab/y", "pip/3.11/http/ab/y.body",
        "build1/pip/3.12/wheels/old.whl", "pip/3.11/five-months", "pip/3.11/half-year"},
       {"pip/3.11/http/ab/xy", "pip/3.11/http/cd/fresh", "pip/3.11/_skip/old", "pip/_3.10/old",
        "pip/3.11/http/ab/x.fifo", "pip/3.11/http/ab/x.sock"}},
      // Zero means 180 days.
      {"zero", Duration(0), {"pip/3.11/half-year"}, {"pip/3.11/five-months", "pip/3.11/http/ab/xy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case runs on what is left, with the week's victims back.
    if (c.maxAge.ns == 0) {
      File("pip/3.11/half-year", 181 * day);
      File("pip/3.11/five-months", 150 * day);
    }
    recordingUv uv;
    PackageCacheResult r = Sweep(c.maxAge, uv);
    EXPECT_TRUE(r.errors.empty());
    for (const std::string& g : c.gone) {
      SCOPED_TRACE(g);
      EXPECT_FALSE(Exists(cache_ + "/" + g));
      // Exactly one entry per file, even where a stem has two old or young members that lead to
      // the same decision.
      EXPECT_EQ(std::count(r.pruned.begin(), r.pruned.end(), cache_ + "/" + g), 1);
    }
    for (const std::string& k : c.kept) {
      SCOPED_TRACE(k);
      EXPECT_TRUE(Exists(cache_ + "/" + k));
    }
  }
}

TEST_F(PackageCacheJanitorTest, UvRunsOncePerVersionWithTheProgramItPrefers) {
  // Two separate caches for 0.4, one of them under a build name, plus one for 0.5; each gets its
  // own run. The _tmp directory gets none.
  fs::create_directories(cache_ + "/uv/0.4");
  fs::create_directories(cache_ + "/uv/0.5");
  fs::create_directories(cache_ + "/uv/_tmp");
  fs::create_directories(cache_ + "/b1/uv/0.4");
  // Only 0.5 has a bootstrapped program, so without a usable configured one 0.4 falls back to
  // plain "uv" from the PATH.
  util::testing::WriteFile(envs_ + "/_bootstrap/0.5/uv/bin/uv", "#!/bin/sh\n", 0755);
  util::testing::WriteFile(tmp_ / "given-uv", "#!/bin/sh\n", 0755);
  // Without the execute bit a configured program is ignored, so this case expects the same runs as
  // an empty setting.
  util::testing::WriteFile(tmp_ / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    std::string uvExecutable;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"",
       {{"uv", cache_ + "/b1/uv/0.4"}, {"uv", cache_ + "/uv/0.4"}, {envs_ + "/_bootstrap/0.5/uv/bin/uv", cache_ + "/uv/0.5"}}},
      {tmp_ / "not-executable",
       {{"uv", cache_ + "/b1/uv/0.4"}, {"uv", cache_ + "/uv/0.4"}, {envs_ + "/_bootstrap/0.5/uv/bin/uv", cache_ + "/uv/0.5"}}},
      {tmp_ / "given-uv",
       {{tmp_ / "given-uv", cache_ + "/b1/uv/0.4"}, {tmp_ / "given-uv", cache_ + "/uv/0.4"},
        {tmp_ / "given-uv", cache_ + "/uv/0.5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uvExecutable);
    recordingUv uv;
    PackageCacheResult r = Sweep(Duration(24h), uv, c.uvExecutable);
    // The order counts too: b1 is handled before uv, and 0.4 before 0.5.
    EXPECT_EQ(uv.runs, c.want);
    EXPECT_EQ(r.pruned, (std::vector<std::string>{"uv-pruned:" + cache_ + "/b1/uv/0.4", "uv-pruned:" + cache_ + "/uv/0.4",
                                                  "uv-pruned:" + cache_ + "/uv/0.5"}));
  }
}

// The uv step for real: a stand-in program run through the sandbox helper
// as nobody, with nothing of the server's environment.
class SandboxedUvTest : public PackageCacheJanitorTest {
 protected:
  void SetUp() override {
    // Checked before the base SetUp, so a host that can't sandbox skips without preparing
    // anything.
    if (!job::sandbox::testing::CanSandbox()) GTEST_SKIP() << "needs root, nobody and nogroup";
    PackageCacheJanitorTest::SetUp();
    job::sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY);
    fs::create_directories(cache_ + "/uv/0.5");
    ::chown((cache_ + "/uv/0.5").c_str(), util::testing::Nobody().uid, util::testing::Nobody().gid);
    // The sandbox account must reach the stand-in and the cache.
    // Only within the test's own folder: the system's temporary folder
    // keeps its mode.
    for (std::string d = cache_ + "/uv/0.5"; d != fs::path(tmp_.path()).parent_path().string();
         d = fs::path(d).parent_path()) {
      ::chmod(d.c_str(), 0755);
    }
    ::chmod((cache_ + "/uv/0.5").c_str(), 0700);
  }
  // Puts the script where the sweep looks for the bootstrapped uv of version 0.5, so it is chosen
  // over anything on the PATH.
  std::string StandIn(const std::string& body) {
    const std::string path = envs_ + "/_bootstrap/0.5/uv/bin/uv";
    util::testing::WriteFile(path, "#!/bin/sh\n" + body, 0755);
    // Stops at envs_, which SetUp has already opened on its way up from the cache.
    for (std::string d = fs::path(path).parent_path(); d != envs_; d = fs::path(d).parent_path()) {
      ::chmod(d.c_str(), 0755);
    }
    return path;
  }
};

TEST_F(SandboxedUvTest, UvOutcomesAreLoggedAndNeverSweepErrors) {
  ::setenv("HALYARD_TEST_SECRET", "server-secret", 1);
  // A PATH the sandbox account can search, without a uv on it.
  ::setenv("PATH", "/usr/bin:/bin", 1);
  struct Case {
    const char* name;
    std::string body;
    Duration limit;
    std::string log;
  } cases[] = {
      {"runs as the account with only its two variables",
       "id -un > \"$UV_CACHE_DIR/ran\"; env | sort >> \"$UV_CACHE_DIR/ran\"; echo \"$1 $2\" >> \"$UV_CACHE_DIR/ran\"\n",
       Duration(5s), ""},
      {"prints command not found", "echo 'uv: command not found'; exit 1\n", Duration(5s),
       "uv not found (attempted " + envs_ + "/_bootstrap/0.5/uv/bin/uv); skipping uv cache prune for " + cache_ +
           "/uv/0.5"},
      {"hangs", "sleep 60\n", Duration(1s),
       "uv cache prune failed for " + cache_ + "/uv/0.5 using " + envs_ + "/_bootstrap/0.5/uv/bin/uv"},
      {"missing", "", Duration(5s), "uv not found (attempted uv)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the log so that a message from an earlier case can't satisfy this one.
    out_->Reset();
    if (c.body.empty()) {
      fs::remove_all(envs_ + "/_bootstrap");
    } else {
      StandIn(c.body);
    }
    auto uv = NewSandboxedUvRunner("nobody", "nogroup", false, c.limit);
    const auto start = std::chrono::steady_clock::now();
    PackageCacheResult r = Sweep(Duration(24h), *uv);
    // The hanging case sleeps for 60 seconds under a limit of one, so finishing within 20 shows
    // that the limit ends the run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(r.errors.empty());
    // The entry appears whatever the outcome, even after a timeout or without a program: it
    // records that the step was tried, not that uv succeeded.
    EXPECT_EQ(r.pruned, std::vector<std::string>{"uv-pruned:" + cache_ + "/uv/0.5"});
    if (!c.log.empty()) {
      EXPECT_THAT(out_->Text(), HasSubstr(c.log));
    }
  }
  // Written by the first case; the later bodies don't touch the file, so it can be read after the
  // loop.
  const std::string ran = util::testing::ReadFile(cache_ + "/uv/0.5/ran");
  EXPECT_THAT(ran, HasSubstr("nobody\n"));
  EXPECT_THAT(ran, HasSubstr("UV_CACHE_DIR=" + cache_ + "/uv/0.5\n"));
  EXPECT_THAT(ran, HasSubstr("cache prune\n"));
  // The variable was set in this process before the runs, so finding it in the file would mean
  // that the environment was passed on.
  EXPECT_THAT(ran, Not(HasSubstr("HALYARD_TEST_SECRET")));
}

}  // namespace
}  // namespace halyard::python
