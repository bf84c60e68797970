/*
 * Runs the bundle permission check and the fixer built on it against real files, users and groups,
 * so the tests that change owners are skipped unless the process is root. The first fixture builds
 * a correct tree under plain numeric ids, and its tests spoil single entries and compare what the
 * check reports. The second creates two accounts and a group for the whole suite, points
 * configuration, content settings and a captured log at a temporary data directory, and runs the
 * fixer over store records whose files have wrong owners. Its assertions read both the files on
 * disk and the log text, which keeps growing across runs within a test until it is reset.
 */
#include "bundles/permission_fixer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bundles/permission_check.h"
#include "config/configuration.h"
#include "store/apps.h"
#include "store/content_config.h"
#include "store/testing/content_test_fixture.h"
#include "util/testing/fs.h"
#include "util/testing/shell.h"
#include "zqlog/test_support.h"

namespace halyard::bundles {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using util::testing::WriteFile;

// All three groups get the same gid, so an expected difference between build and runtime entries
// comes from the user id or the mode, not from the group.
apps::runas::Owners OwnersOf(int build, int runtime, int shared) {
  apps::runas::Owners o;
  o.BuildUser.Id = build;
  o.RuntimeUser.Id = runtime;
  o.SharedGroup.Gid = shared;
  o.BuildGroup.Gid = shared;
  o.RuntimeGroup.Gid = shared;
  return o;
}

// An ASSERT that fails in here returns from this helper only, and the calling test carries on with
// the failure recorded.
void Own(const std::string& path, int uid, int gid, mode_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // chmod follows symbolic links, so calling it on a link would change the target's mode; for a
  // link only the owner is set and the mode argument is ignored.
  if (!S_ISLNK(st.st_mode)) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
}

// Strips the first dir.size() characters, so each path must start with dir. The order of the
// findings is kept, and the bundle directory itself would come out as an empty string.
std::vector<std::string> Paths(const std::vector<PermissionInfo>& found, const std::string& dir) {
  std::vector<std::string> out;
  for (const PermissionInfo& p : found) out.push_back(p.Path.substr(dir.size()));
  return out;
}

class PermissionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can rely on chown working.
    if (::geteuid() != 0) GTEST_SKIP() << "owners need root";
    dir_ = tmp_ / "b";
  }
  // A bundle tree that is right for build 10, runtime 20, group 30 (with
  // different accounts), and that a table case then spoils.
  void Tree() {
    // No directory is made beforehand: WriteFile is relied on to create the parents, whose owners
    // and modes are then set below.
    for (const char* f : {"app.py", "src/python/mod.py", "src/.here/x", "data/.here", "data/.Here", "python/env/lib",
                          "stowaway/pkg"}) {
      WriteFile(dir_ + "/" + f, "x");
    }
    // The target lies outside the bundle and belongs to another account, so a check that followed
    // the link would look at the wrong owner.
    ASSERT_EQ(::symlink("/etc/passwd", (dir_ + "/link").c_str()), 0);
    Own(dir_, 20, 30, 0750);
    for (const char* p : {"app.py", "src/python/mod.py", "src/.here/x", "data/.Here", "link"}) Own(dir_ + "/" + p, 20, 30, 0600);
    for (const char* p : {"src", "src/python", "data"}) Own(dir_ + "/" + p, 20, 30, 0700);
    // The build account owns these, with group access: 0750 and 0640 let a different runtime
    // account read them through group 30, while the runtime account's own entries need no group
    // bits.
    Own(dir_ + "/src/.here", 10, 30, 0750);
    Own(dir_ + "/data/.here", 10, 30, 0640);
    for (const char* p : {"python", "python/env", "stowaway"}) Own(dir_ + "/" + p, 10, 30, 0750);
    for (const char* p : {"python/env/lib", "stowaway/pkg"}) Own(dir_ + "/" + p, 10, 30, 0640);
  }

  util::testing::TempDir tmp_;
  std::string dir_;
};

// Each case starts from a correct tree, makes one kind of change and names the exact findings.
// Extra mode bits are accepted and missing ones are not: 0644 & 0600 is 0600, which passes, while
// 0400 & 0600 is 0400, which is reported.
TEST_F(PermissionCheckTest, ReportsEntriesThatLackOwnersOrBitsInNameOrder) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    int build;
    // Compared as a whole vector, so order counts: "/data/.Here" precedes "/data/.here" because
    // 'H' sorts before 'h' by byte value.
    std::vector<std::string> want;
  } cases[] = {
      {"all right", [](const std::string&) {}, 10, {}},
      {"0644 contains 0600", [](const std::string& d) { ::chmod((d + "/app.py").c_str(), 0644); }, 10, {}},
      {"0400 lacks the owner's write", [](const std::string& d) { ::chmod((d + "/app.py").c_str(), 0400); }, 10,
       {"/app.py"}},
      {"another owner", [](const std::string& d) { ::chown((d + "/data").c_str(), 10, 30); }, 10, {"/data"}},
      {".here anywhere is the build account's; .Here is not",
       [](const std::string& d) {
         ::chown((d + "/data/.here").c_str(), 20, 30);
         ::chown((d + "/data/.Here").c_str(), 10, 30);
       },
       10, {"/data/.Here", "/data/.here"}},
      {"a nested python is not compared",
       [](const std::string& d) { ::chown((d + "/src/python/mod.py").c_str(), 99, 99); }, 10, {}},
      {"a top-level python is the build account's",
       [](const std::string& d) { ::chown((d + "/python/env/lib").c_str(), 20, 30); }, 10, {"/python/env/lib"}},
      {"links are compared as themselves", [](const std::string& d) { ::lchown((d + "/link").c_str(), 99, 30); }, 10,
       {"/link"}},
      // With one account for both, environment directories need only 0700.
      {"same accounts: 0700 passes",
       [](const std::string& d) {
         ::chown(d.c_str(), 10, 30);
         ::chmod((d + "/stowaway").c_str(), 0700);
       },
       20, {}},
      {"different accounts: 0700 is reported", [](const std::string& d) { ::chmod((d + "/stowaway").c_str(), 0700); },
       10, {"/stowaway"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts over for each case; a leftover tree would carry the previous changes, and creating
    // the link a second time would fail.
    fs::remove_all(dir_);
    Tree();
    c.spoil(dir_);
    const int build = c.build;
    apps::runas::Owners o = OwnersOf(build, 20, 30);
    // With build and runtime both 20, entries still owned by 10 would be reported. This runs after
    // spoil, and changing a directory's owner leaves its permission bits alone, so the 0700 set on
    // stowaway is still there when the check runs.
    if (build == 20) {
      // Same account: the tree's build entries belong to 20 then.
      for (const char* p : {"src/.here", "data/.here", "python", "python/env", "python/env/lib", "stowaway", "stowaway/pkg"}) {
        ::chown((dir_ + "/" + p).c_str(), 20, 30);
      }
      ::chown(dir_.c_str(), 20, 30);
    }
    auto found = CheckBundlePermissions(dir_, o);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(Paths(*found, dir_), c.want);
  }
}

// The first entry differs only in mode and the second only in owner and group, yet each message is
// expected to give both pairs in full.
TEST_F(PermissionCheckTest, DescribesADifferenceWithBothOwnersAndModes) {
  Tree();
  ::chmod((dir_ + "/app.py").c_str(), 0400);
  ::chown((dir_ + "/stowaway").c_str(), 20, 31);
  auto found = CheckBundlePermissions(dir_, OwnersOf(10, 20, 30));
  ASSERT_TRUE(found);
  // Fatal, because the following lines index both elements.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].String(), "file " + dir_ +
                                      "/app.py had expected ownership 20:30 and permissions -rw------- with actual "
                                      "ownership 20:30 and permissions -r--------");
  EXPECT_EQ((*found)[1].String(), "file " + dir_ +
                                      "/stowaway had expected ownership 10:30 and permissions drwxr-x--- with actual "
                                      "ownership 20:31 and permissions drwxr-x---");
  // A bundle whose directory is gone is no failure.
  auto gone = CheckBundlePermissions(tmp_ / "gone", OwnersOf(10, 20, 30));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
}

// The check walks a large bundle about as fast as find lists it.
TEST_F(PermissionCheckTest, LargeTreeIsCheckedInTimeComparableToFind) {
  // 100 directories with 999 files each make 100 * (1 + 999) = 100000 entries; the bundle
  // directory itself is the extra one in the expected size below.
  const int kEntries = 100000;
  for (int d = 0; d < 100; d++) {
    const std::string sub = dir_ + "/d" + std::to_string(d);
    fs::create_directories(sub);
    for (int f = 0; f < kEntries / 100 - 1; f++) {
      // Creates empty files directly, since only their owners and modes matter to the check.
      const int fd = ::open((sub + "/f" + std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  // The division binds tighter than the additions, so the closing quote belongs to the last path
  // component and the shell sees '<tmp>/count'. That file lies beside the bundle, not in it, so
  // neither find nor the check counts it.
  ASSERT_EQ(std::system(("find '" + dir_ + "' | wc -l > '" + tmp_ / "count'").c_str()), 0);
  const auto t1 = std::chrono::steady_clock::now();
  // Every entry differs (root owns them), so each one is listed.
  auto found = CheckBundlePermissions(dir_, OwnersOf(10, 20, 30));
  const auto t2 = std::chrono::steady_clock::now();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), static_cast<size_t>(kEntries) + 1);
  const double findS = std::chrono::duration<double>(t1 - t0).count();
  const double checkS = std::chrono::duration<double>(t2 - t1).count();
  std::printf("find | wc -l: %.3fs for %d entries; CheckBundlePermissions: %.3fs\n", findS,
              std::atoi(util::testing::ReadFile(tmp_ / "count").c_str()), checkS);
  // The constant second keeps the limit usable when find is very quick: at 0.05s for find the
  // check may take 1.5s, where the factor alone would leave 0.5s.
  EXPECT_LT(checkS, 10 * findS + 1.0);
}

// Runs a step right after the fixer has listed the records.
class hookedStore final : public PermissionFixerStore {
 public:
  hookedStore(std::shared_ptr<PermissionFixerStore> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  // The list is read before the hook runs and returned after it, so the caller works from records
  // that predate the hook's changes.
  Result<std::vector<store::AppRecord>> GetAllAppRecords() override {
    auto r = inner_->GetAllAppRecords();
    hook_();
    return r;
  }
  // Reads the inner store at the time of the call, so a caller that fetches a record again sees
  // what the hook did to it.
  Result<store::AppRecord> GetAppRecord(int64_t id) override { return inner_->GetAppRecord(id); }

 private:
  std::shared_ptr<PermissionFixerStore> inner_;
  std::function<void()> hook_;
};

// The fixer over two real run-as accounts in a shared group, made for the
// suite and removed afterwards.
class PermissionFixerTest : public store::testing::ContentTest {
 protected:
  // Without root this returns with group_ still empty, which is how TearDownTestSuite knows that
  // there is nothing to remove.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    // Keeps the names short and distinct between test processes running together: process 1234567
    // gives 34567, and so the account "hkfb34567".
    const std::string s = std::to_string(::getpid() % 100000);
    group_ = "hkfg" + s;
    build_ = "hkfb" + s;
    other_ = "hkfo" + s;
    // The group has to exist before useradd can name it with -G.
    ASSERT_TRUE(util::testing::RunAccountTool("groupadd " + group_));
    for (const std::string& u : {build_, other_}) {
      // -M makes no home directory and -N no group named after the user; the shared group is added
      // as a supplementary one.
      ASSERT_TRUE(util::testing::RunAccountTool("useradd -M -N -s /usr/sbin/nologin -G " + group_ + " " + u));
    }
  }
  static void TearDownTestSuite() {
    if (group_.empty()) return;
    // Results are dropped so that one failed removal does not stop the others, for instance after
    // a setup that got only halfway.
    for (const std::string& u : {build_, other_}) (void)util::testing::RunAccountTool("userdel -f " + u);
    (void)util::testing::RunAccountTool("groupdel " + group_);
  }
  // getpwnam returns null for an unknown name, so pass only accounts that SetUpTestSuite has
  // created; the same holds for Gid and its group.
  static int Uid(const std::string& u) { return static_cast<int>(::getpwnam(u.c_str())->pw_uid); }
  static int Gid(const std::string& g) { return static_cast<int>(::getgrnam(g.c_str())->gr_gid); }

  void SetUp() override {
    // Leaves before the base fixture is set up, so store_ stays null, which TearDown tests for.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to add accounts";
    ContentTest::SetUp();
    // The configuration is process-wide; TearDown puts this one back so that later tests don't see
    // the temporary data directory.
    previous_ = config::Config();
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg);
    data_ = TempDir() + "/data";
    (*cfg)->Server.DataDir = data_;
    (*cfg)->Applications.RunAs = build_;
    (*cfg)->Applications.SharedRunAsUnixGroup = group_;
    (*cfg)->Applications.RunAsEnabled = true;
    cfg_ = *cfg;
    config::SetConfig(cfg_);
    // Captures a copy of the path, because the source is installed globally and shouldn't depend
    // on this fixture object.
    store::SetContentSettingsSource([d = data_] { return store::ContentSettings{.DataDir = d}; });
    out_ = std::make_shared<zqlog::testing::MemoryWriter>();
    logger_ = zqlog::testing::NewTestLogger(out_, zqlog::LogLevelDebug);
    zqlog::Enable(kRegion);
    owners_ = apps::runas::NewOwnersService([c = cfg_] { return std::shared_ptr<const config::Configuration>(c); });
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp skipped, and then nothing was installed that would need
    // undoing.
    if (store_ == nullptr) return;
    zqlog::Disable(kRegion);
    store::SetContentSettingsSource({});
    if (previous_) config::SetConfig(previous_);
    ContentTest::TearDown();
  }

  // An item whose active bundle has one file, owned wrongly with mode 0400.
  store::AppRecord Drifted(const std::string& name, const std::string& runAs = "") {
    store::AppRecord app = NewApp(name);
    // An empty runAs becomes SQL NULL, which leaves the item to the configured default account,
    // build_.
    app.RunAs = store::NullString{runAs, !runAs.empty()};
    // The record Activate returns replaces the old one, since Dir needs its bundle id.
    app = Activate(app, NewBundle(app.Id));
    const std::string dir = Dir(app);
    WriteFile(dir + "/app.py", "x");
    Own(dir + "/app.py", 0, 0, 0400);
    return app;
  }
  // Meaningful only for a record with an active bundle: app 7 with bundle 3 gives <data>/apps/7/3.
  std::string Dir(const store::AppRecord& app) {
    return data_ + "/apps/" + std::to_string(app.Id) + "/" + std::to_string(app.BundleId.Int64);
  }
  Status Fix(std::shared_ptr<PermissionFixerStore> s, const Context& ctx = Context::Background()) {
    // Each call builds a new fixer on the same logger, so a second run shares no fixer state with
    // the first but appends to the same log.
    auto fixer = NewPermissionFixer(logger_, std::make_shared<zqlog::DebugLogger>(logger_, kRegion), std::move(s),
                                    owners_, NewPermissionFixingArchivistFactory());
    return fixer->FixupPermissions(ctx, build_, group_);
  }
  struct stat StatOf(const std::string& p) { return util::testing::LstatOrDie(p); }
  void RemoveApp(int64_t id) {
    // The app row points at its bundle and the bundle row back at the app, so the pointer is
    // cleared first and the app deleted last. Files on disk stay where they are.
    for (const char* q : {"UPDATE apps SET bundle_id = NULL WHERE id = ?", "DELETE FROM bundles WHERE app_id = ?",
                          "DELETE FROM apps WHERE id = ?"}) {
      auto r = store_->Exec(store_->Rebind(q), id);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }

  static constexpr zqlog::ProductRegion kRegion = 44;
  // Static because the suite-level functions create the accounts once for all tests of the
  // fixture.
  static std::string group_, build_, other_;
  std::shared_ptr<const config::Configuration> previous_;
  std::shared_ptr<config::Configuration> cfg_;
  std::string data_;
  std::shared_ptr<zqlog::testing::MemoryWriter> out_;
  std::shared_ptr<zqlog::LoggerImpl> logger_;
  std::shared_ptr<apps::runas::OwnersService> owners_;
};
std::string PermissionFixerTest::group_, PermissionFixerTest::build_, PermissionFixerTest::other_;

TEST_P(PermissionFixerTest, RepairsDriftedActiveBundlesAndTheSystemCheckDirectoryLast) {
  store::AppRecord drifted = Drifted("drifted");
  // Its bundle directory is never created, and the fixer is expected to call that valid rather
  // than fail.
  store::AppRecord missing = Activate(NewApp("missing"), NewBundle(NewApp("x").Id));
  store::AppRecord noBundle = NewApp("no-bundle");
  fs::create_directories(data_ + "/apps/0/0/stowaway");
  Own(data_ + "/apps/0/0", 0, 0, 0700);

  ASSERT_TRUE(Fix(NewPermissionFixerStore(store_)));
  struct stat st = StatOf(Dir(drifted) + "/app.py");
  EXPECT_EQ(static_cast<int>(st.st_uid), Uid(build_));
  EXPECT_EQ(static_cast<int>(st.st_gid), Gid(group_));
  EXPECT_EQ(static_cast<int>(StatOf(data_ + "/apps/0/0/stowaway").st_uid), Uid(build_));
  // Kept as a copy because its length marks where the second run's output begins further down.
  const std::string log = out_->Text();
  EXPECT_THAT(log, HasSubstr("Application directory ownership and permissions check: starting"));
  EXPECT_THAT(log, HasSubstr("Adjusting permissions in " + Dir(drifted)));
  EXPECT_THAT(log, HasSubstr("file " + Dir(drifted) + "/app.py had expected ownership"));
  EXPECT_THAT(log, HasSubstr("Valid permissions in " + Dir(missing)));
  EXPECT_THAT(log, Not(HasSubstr("/apps/" + std::to_string(noBundle.Id) + "/")));
  // The system-check directory comes last, as content 0.
  const auto last = log.rfind("Checking permissions in");
  // Cutting the text at the last "Checking" line proves the order: had another directory been
  // checked later, this part would name that one.
  EXPECT_THAT(log.substr(last), HasSubstr("Checking permissions in " + data_ + "/apps/0/0"));
  EXPECT_THAT(log.substr(last), HasSubstr("content_id=0"));
  EXPECT_THAT(log, HasSubstr("Application directory ownership and permissions check: complete"));
  // Repaired for good: the next start finds it valid.
  EXPECT_EQ(StatOf(Dir(drifted) + "/app.py").st_mode & 07777, 0640u);
  ASSERT_TRUE(Fix(NewPermissionFixerStore(store_)));
  // Looks only at what the second run wrote; the first run's text already has an "Adjusting" line
  // for this directory.
  EXPECT_THAT(out_->Text().substr(log.size()), HasSubstr("Valid permissions in " + Dir(drifted)));
}

TEST_P(PermissionFixerTest, RunAsChangedDuringTheRunIsAppliedNotTurnedBack) {
  store::AppRecord changed = Drifted("changed");
  store::AppRecord deleted = Drifted("deleted");
  // The hook runs inside Fix, between listing and repairing, so the listed record of one item has
  // an outdated account and the other item no longer exists.
  hookedStore meanwhile(NewPermissionFixerStore(store_), [&] {
    store::AppRecord now = changed;
    now.RunAs = store::NullString{other_, true};
    ASSERT_TRUE(store::UpdateAppRecord(*store_, now));
    // Removes the rows only, so the files can still be examined after the run.
    RemoveApp(deleted.Id);
  });
  // The no-op deleter is needed because the store lives on the stack; the fixer holding this
  // pointer is gone when Fix returns, before meanwhile is destroyed.
  ASSERT_TRUE(Fix(std::shared_ptr<PermissionFixerStore>(&meanwhile, [](PermissionFixerStore*) {})));
  // Expecting other_ here shows that the account comes from the record as it is after the hook,
  // not from the list.
  EXPECT_EQ(static_cast<int>(StatOf(Dir(changed) + "/app.py").st_uid), Uid(other_));
  EXPECT_EQ(static_cast<int>(StatOf(Dir(changed)).st_uid), Uid(other_));
  // The item gone meanwhile is skipped, not a failure, and left as it was.
  EXPECT_EQ(StatOf(Dir(deleted) + "/app.py").st_uid, 0u);
  EXPECT_THAT(out_->Text(), Not(HasSubstr("Unable to ensure")));
}

// A failing item must not stop the run, but the run as a whole still reports failure, with
// separate wording for one item and for several.
TEST_P(PermissionFixerTest, CountsFailingItemsAndStopsAtAnEndedContext) {
  struct Case {
    int failing;
    std::string want;
  } cases[] = {
      {1, "Failed to ensure proper permissions for an application"},
      {3, "Failed to ensure proper permissions for 3 applications"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    std::vector<store::AppRecord> made;
    // root is never a permitted run-as account.
    for (int i = 0; i < c.failing; i++) made.push_back(Drifted(Sprintf("bad-%d-%d", c.failing, i), "root"));
    store::AppRecord good = Drifted(Sprintf("good-%d", c.failing));
    // Drops the earlier output so that a warning from the previous round can't satisfy this
    // round's checks.
    out_->Reset();
    Status st = Fix(NewPermissionFixerStore(store_));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_THAT(out_->Text(), HasSubstr("Warning: Unable to ensure proper permissions for application " +
                                        std::to_string(made[0].Id) + ": Unable to load owners for " + Dir(made[0])));
    EXPECT_THAT(out_->Text(),
                HasSubstr("Warning: Error encountered running application directory ownership and permissions "
                          "check: " + c.want));
    // The good item after them is repaired all the same.
    EXPECT_EQ(static_cast<int>(StatOf(Dir(good) + "/app.py").st_uid), Uid(build_));
    // Without this the first round's bad item would fail again, and the second round would count 4
    // instead of 3.
    for (const store::AppRecord& a : made) RemoveApp(a.Id);
  }
  store::AppRecord untouched = Drifted("untouched");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the run starts, so the file must still belong to root afterwards.
  cancel();
  Status st = Fix(NewPermissionFixerStore(store_), ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  EXPECT_EQ(StatOf(Dir(untouched) + "/app.py").st_uid, 0u);
}

TEST_P(PermissionFixerTest, SystemCheckDirectoryBelongsToTheBuildAccount) {
  // Only the parent is made here; the function under test has to create both levels below it.
  fs::create_directories(data_ + "/apps");
  Status made = EnsureSystemCheckBundleDirectory(*cfg_, *owners_);
  ASSERT_TRUE(made) << made.error().Message();
  for (const char* p : {"/apps/0/0", "/apps/0/0/stowaway"}) {
    SCOPED_TRACE(p);
    struct stat st = StatOf(data_ + p);
    EXPECT_EQ(static_cast<int>(st.st_uid), Uid(build_));
    EXPECT_EQ(static_cast<int>(st.st_gid), Gid(group_));
    // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would fail
    // the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // The fixer then finds nothing to adjust there.
  ASSERT_TRUE(Fix(NewPermissionFixerStore(store_)));
  EXPECT_THAT(out_->Text(), HasSubstr("Valid permissions in " + data_ + "/apps/0/0"));
}

HALYARD_INSTANTIATE_SQLITE_ONLY(PermissionFixerTest);

}  // namespace
}  // namespace halyard::bundles
