// Python environments built for real: the build script under the sandbox
// and in-session helpers as the run-as account, pip offline against a wheel
// the test writes, and the build recorded on both store back ends.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "builders/builders.h"
#include "builders/package_migration.h"
#include "builders/python/builder.h"
#include "config/configuration.h"
#include "job/capabilities/testing_support.h"
#include "job/hostport/hostport.h"
#include "job/runners/context.h"
#include "job/sandbox/testing/install_root.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "store/bundles.h"
#include "store/packages.h"
#include "store/content_config.h"
#include "store/testing/content_test_fixture.h"
#include "tensorflow/hold.h"
#include "util/fmt.h"

namespace halyard::builders::python {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Building as another account takes root, and the fixture names both nobody and nogroup, so a
// system lacking either one skips the tests.
bool canSandbox() { return ::geteuid() == 0 && ::getpwnam("nobody") != nullptr && ::getgrnam("nogroup") != nullptr; }

// Returns standard output without its trailing line breaks. The exit status is dropped, and a
// failed start gives an empty string, so callers must check the text itself.
std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A file that cannot be opened reads as empty, so a missing file shows up as a failed comparison
// and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A pure-Python wheel: a zip holding the module and its metadata.
void writeWheel(const fs::path& dir, const std::string& name, const std::string& version) {
  fs::create_directories(dir);
  // Two rounds of formatting meet here: Sprintf fills each single %s and turns %%s into %s, which
  // Python then fills. "%%s-%%s.dist-info" thus reaches Python as "%s-%s.dist-info" and ends as
  // "halyardtestpkg-1.0.dist-info".
  const std::string script = Sprintf(R"PY(
import zipfile
n, v = "%s", "%s"
with zipfile.ZipFile("%s/%%s-%%s-py3-none-any.whl" %% (n, v), "w") as z:
    z.writestr(n + "/__init__.py", "VALUE = 42\n")
    z.writestr("%%s-%%s.dist-info/METADATA" %% (n, v), "Metadata-Version: 2.1\nName: %%s\nVersion: %%s\n" %% (n, v))
    z.writestr("%%s-%%s.dist-info/WHEEL" %% (n, v),
               "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    z.writestr("%%s-%%s.dist-info/RECORD" %% (n, v), "")
)PY",
                                     name, version, dir.string());
  const fs::path file = dir / "make_wheel.py";
  // The temporary stream closes at the end of the statement, so the script is fully on disk before
  // Python reads it.
  std::ofstream(file) << script;
  // A failed ASSERT returns from this function only; the caller carries on, with the failure
  // recorded.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + file.string()).c_str()), 0);
  fs::remove(file);
}

// Collects formatted log lines for a test to search. The text lives in a separately owned struct
// because WithFields hands out new loggers, and lines written through any of them must end up in
// the one list.
class lines final : public job::jogger::ListeningLogger {
 public:
  struct shared {
    // Guards text: loggers sharing the struct may write from different threads, so readers take
    // the lock too.
    std::mutex m;
    std::vector<std::string> text;
  };
  explicit lines(std::shared_ptr<shared> s) : s_(std::move(s)) {}
  // The fields are dropped; the new logger differs from this one in nothing but identity, since
  // both hold the same s_.
  std::shared_ptr<ListeningLogger> WithFields(const zqlog::Fields&) override { return std::make_shared<lines>(s_); }
  void Logv(zqlog::Level, std::string_view format, std::span<const Value> args) override {
    std::lock_guard lock(s_->m);
    s_->text.push_back(VSprintf(format, args));
  }
  void LogvCtx(const Context&, zqlog::Level l, std::string_view f, std::span<const Value> a) override {
    Logv(l, f, a);
  }

 private:
  std::shared_ptr<shared> s_;
};

// Answers each request with the one set of owners it was built with, whatever the arguments, so no
// account lookup takes part in the tests.
class fixedOwners final : public apps::runas::OwnersService {
 public:
  explicit fixedOwners(job::mounts::Owners o) : o_(std::move(o)) {}
  Result<job::mounts::Owners> NewOwnersForRuntime(int64_t, std::string_view, std::string_view) override { return o_; }
  Result<job::mounts::Owners> NewOwnersForBuild(int64_t) override { return o_; }
  Result<job::mounts::Owners> NewOwnersForSetup(int64_t, std::string_view, worker::apptypes::AppMode) override {
    return o_;
  }

 private:
  job::mounts::Owners o_;
};

// Gives each test its own directory tree, configuration and wheels, and swaps in process-wide
// settings that TearDown puts back. A test normally calls makeBundle, then build, and inspects the
// returned outcome together with the files under the bundle and the cache.
class PythonBuild : public store::testing::ContentTest {
 protected:
  void SetUp() override {
    // The skip returns before anything is set up, leaving cfg_ null. GoogleTest still calls
    // TearDown after a skip, which is why that method tests cfg_ first.
    if (!canSandbox()) GTEST_SKIP() << "needs root and the nobody account";
    ContentTest::SetUp();
    installRoot_ = job::sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    for (const char* d : {"/scripts", "/python"}) fs::create_directories(installRoot_ + d);
    for (const auto& [from, to] : {std::pair{"share/scripts/with-locale.sh", "scripts/with-locale.sh"},
                                   std::pair{"share/python/build_environment.py", "python/build_environment.py"}}) {
      const std::string target = installRoot_ + "/" + to;
      // Overwriting lets the copy succeed when the script is already in the install root.
      fs::copy_file(std::string(HALYARD_SOURCE_DIR) + "/" + from, target, fs::copy_options::overwrite_existing);
      ::chmod(target.c_str(), 0755);
    }
    // The process id and the counter together keep concurrent runs and successive tests in
    // separate directories, such as build-4711-0 and build-4711-3.
    root_ = fs::path(installRoot_) / Sprintf("build-%d-%d", ::getpid(), counter_++);
    cfg_ = job::capabilities::testing::NewRootedConfiguration(root_);
    for (const std::string& d : {cfg_->Applications.appsDir, cfg_->Server.jobsDir, cfg_->Server.TempDir,
                                 cfg_->Server.pyEnvironmentCacheDir, cfg_->Mount.appDir, cfg_->Mount.jobDir,
                                 cfg_->Mount.tempDir, cfg_->Mount.emptyDir, cfg_->Mount.pyEnvironmentCacheDir,
                                 cfg_->SQLite.Dir}) {
      fs::create_directories(d);
    }
    // The build account has to pass through these directories. An explicit chmod gives 0755
    // whatever the umask was when they were created.
    for (const std::string& d : {root_.string(), (root_ / "data").string(), (root_ / "tmp").string(),
                                 cfg_->Applications.appsDir}) {
      ::chmod(d.c_str(), 0755);
    }
    // The shared environments belong to the build account.
    ::chown(cfg_->Server.pyEnvironmentCacheDir.c_str(), 65534, 65534);
    std::ofstream(cfg_->SQLite.Dir + "/halyard.db") << "x";
    cfg_->Server.NodeName = "node-a";
    cfg_->Server.Address = "https://halyard.example.org/";
    cfg_->Applications.RunAs = "nobody";
    cfg_->Applications.SharedRunAsUnixGroup = "nogroup";
    cfg_->Applications.InheritSystemEnvVars = true;
    cfg_->Launcher.HalyardDir = installRoot_;
    cfg_->Launcher.HalyardExtDir = "ext";
    cfg_->Python.Enabled = true;
    cfg_->Python.EnvironmentManagement = true;
    cfg_->Python.EnvironmentCacheEnabled = true;
    cfg_->Python.MaxEnvironmentBuildDuration = config::Duration(Duration(120s));
    // Spelled differently from the requirement "forbidden-pkg" and the wheel "forbidden_pkg" on
    // purpose of the match: Python package names compare without regard to case and treat - and _
    // alike.
    cfg_->Python.ProhibitedPackages = {"Forbidden_Pkg"};
    cfg_->Applications.ManifestEnvironmentManagementSelection = true;
    cfg_->Applications.DefaultEnvironmentManagementSelection = true;
    cfg_->Applications.ManifestEnvironmentSelectionEnabled = true;
    cfg_->SetSessionPayloadKey(std::string(32, 'k'));
    // Must be read before SetConfig replaces it, because TearDown restores this value.
    previous_ = config::Config();
    config::SetConfig(cfg_);
    // The lambda copies the directory string, so it does not depend on cfg_ staying alive.
    store::SetContentSettingsSource([d = cfg_->Server.DataDir] {
      store::ContentSettings s;
      s.DataDir = d;
      return s;
    });

    // Pip is told to ignore package indexes and to look in this directory, so the two wheels
    // written here are all it can install. The directory must be readable by others, since pip
    // runs as nobody.
    wheels_ = root_ / "wheels";
    writeWheel(wheels_, "halyardtestpkg", "1.0");
    writeWheel(wheels_, "forbidden_pkg", "1.0");
    fs::permissions(wheels_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    ::setenv("PIP_NO_INDEX", "1", 1);
    ::setenv("PIP_FIND_LINKS", wheels_.c_str(), 1);
    ::setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1", 1);

    // Asking the real interpreter keeps the manifests valid on whichever Python 3 the machine has.
    // An empty answer means it could not be run, and the set-up stops there.
    pyVersion_ = run("/usr/bin/python3 -c 'import platform; print(platform.python_version())'");
    ASSERT_FALSE(pyVersion_.empty());
    owners_.SharedGroup = {"nogroup", 65534};
    // Process, runtime and build roles share one account, so a file made in any role has uid
    // 65534.
    owners_.ProcessUser = owners_.RuntimeUser = owners_.BuildUser = {"nobody", 65534};
    owners_.ProcessGroup = owners_.RuntimeGroup = owners_.BuildGroup = {"nogroup", 65534};
  }
  void TearDown() override {
    ::unsetenv("PIP_NO_INDEX");
    ::unsetenv("PIP_FIND_LINKS");
    ::unsetenv("PIP_DISABLE_PIP_VERSION_CHECK");
    // Null means SetUp was skipped or ended early, with no settings to put back and no tree to
    // delete.
    if (cfg_ != nullptr) {
      config::SetConfig(previous_);
      store::SetContentSettingsSource(nullptr);
      fs::remove_all(root_);
    }
    ContentTest::TearDown();
  }

  // Wires a build manager to one local environment holding a single interpreter. The claimed
  // version is stored as given and not checked against the executable here, which lets a test
  // register an interpreter that reports something else.
  std::shared_ptr<BuildManager> manager(const std::string& executable, const std::string& claimed) {
    auto py = *::halyard::python::NewHoldPy("nearest");
    py->Add({versioning::NewInstallation(executable, *versioning::ParseVersion(claimed))});
    auto local = cruntime::NewEnvironment("Local", "Local", "Local", "", r::DisabledHoldR(), py,
                                          scrivel::DisabledHoldScrivel(), tensorflow::DisabledHoldTensorFlow(), "",
                                          {}, cruntime::EnvMatchingType{"any"});
    auto rc = std::make_shared<job::runners::Context>();
    rc->ProcessRunnerFactoryValue = job::runners::NewNativeProcessRunnerFactory();
    rc->HostPorterFactoryValue = job::hostport::NewLocalHostPorterFactory(true);
    rc->ConfigValue = job::runners::NewNativeRunnerConfig(cfg_->Server.DataDir);
    BuilderDeps bd;
    bd.serviceLgr = zqlog::DefaultLogger();
    bd.store = store_;
    bd.ownersService = std::make_shared<fixedOwners>(owners_);
    bd.runnerCtx = rc;
    BuildManagerDeps d;
    d.environments = cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({local}));
    d.cstore = store_;
    d.runnerCtx = rc->ConfigValue;
    // The no-op builder turns down managed Python environments, so with management enabled the
    // work falls to the real builder.
    d.builders = {NewNoOpBuilder(), NewBuilder(bd)};
    d.serviceLog = zqlog::DefaultLogger();
    return NewBuildManager(std::move(d));
  }

  struct bundle {
    store::BundleRecord record;
    store::AppRecord app;
    fs::path dir;
  };
  // Makes an application with one active bundle on disk, holding a manifest and a requirements
  // file. The manifest asks for pyVersion_, and names a package file only if one is passed.
  bundle makeBundle(const std::string& requirements, const std::string& packageFile = "") {
    bundle b;
    b.app = NewApp(Sprintf("py-%d", counter_++));
    b.record = NewBundle(b.app.Id);
    b.app.AppMode = worker::apptypes::AppMode::PythonDash;
    // Activate returns the updated application record, which replaces the earlier copy so that
    // build works from the current one.
    b.app = Activate(b.app, b.record);
    b.dir = b.record.DirPath();
    fs::create_directories(b.dir);
    // The application's directory above the bundle needs opening too, or nobody could not reach
    // the bundle inside it.
    for (const fs::path& d : {b.dir.parent_path(), b.dir}) ::chmod(d.c_str(), 0755);
    nlohmann::json m = {{"metadata", {{"appmode", "python-dash"}, {"entrypoint", "app.py"}}},
                        {"python", {{"version", pyVersion_}}}};
    // nlohmann reads a list made up of pairs that start with a string as an object, so this yields
    // {"name": "pip", "package_file": ...}.
    if (!packageFile.empty()) m["python"]["package_manager"] = {{"name", "pip"}, {"package_file", packageFile}};
    std::ofstream(b.dir / "manifest.json") << m.dump();
    std::ofstream(b.dir / "requirements.txt") << requirements;
    for (const char* f : {"manifest.json", "requirements.txt"}) ::chmod((b.dir / f).c_str(), 0644);
    return b;
  }

  struct outcome {
    Status status;
    store::BundleRecord stored;
    std::vector<std::string> log;
  };
  // Runs one build and gathers its status, stored record and log. An empty claimed version stands
  // for the real one; passing another sets up a mismatch.
  outcome build(bundle& b, const std::string& executable = "/usr/bin/python3", std::string claimed = "") {
    if (claimed.empty()) claimed = pyVersion_;
    auto out = std::make_shared<lines::shared>();
    auto lgr = job::jogger::NewLogger();
    // The listener is registered before the build starts, for the three named sources, so early
    // lines are captured as well.
    lgr->AddListener(job::jogger::NewListener(std::make_shared<lines>(out), {"system", "stdout", "stderr"}));
    auto m = *manifest::ReadManifest((b.dir / "manifest.json").string());
    BuildMetadata meta = BuildMetadataFromApp(b.app, owner_);
    outcome o;
    // A new manager is made for each call, so an environment reused by a later build is not found
    // through state kept in the manager.
    o.status = manager(executable, claimed)->Build(lgr, meta, m, b.record);
    // Reads the record again from the store, so the checks see what was persisted and not the copy
    // passed to the build.
    o.stored = *store::GetBundle(*store_, b.record.Id);
    // Listeners may still hold the struct, so the copy is taken under the same lock as the writes.
    std::lock_guard lock(out->m);
    o.log = out->text;
    return o;
  }
  // Ends each entry with a line break, so {"a", "b"} becomes "a\nb\n" and a search cannot match
  // across two entries by accident.
  static std::string joined(const std::vector<std::string>& log) {
    std::string s;
    for (const auto& l : log) s += l + "\n";
    return s;
  }
  // Every path under dir that is not inside the cache or the bundle.
  std::vector<std::string> strays(const fs::path& dir) {
    std::vector<std::string> out;
    // The iterator still descends into excluded directories, but whatever lies beneath them shares
    // the prefix and is skipped as well. Bundles are created under appsDir, so making one does not
    // alter the result.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      const std::string p = it->path().string();
      if (p.starts_with(cfg_->Server.pyEnvironmentCacheDir) || p.starts_with(cfg_->Applications.appsDir) ||
          p.starts_with(wheels_.string()) || p.starts_with(cfg_->Server.jobsDir) ||
          p.starts_with(cfg_->Server.TempDir) || p.starts_with(cfg_->SQLite.Dir) ||
          p.starts_with((root_ / "mnt").string())) {
        continue;
      }
      out.push_back(p);
    }
    return out;
  }

  std::string installRoot_;
  fs::path root_, wheels_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  std::string pyVersion_;
  job::mounts::Owners owners_;
  // Static, so numbering continues across tests in the process; directories and application names
  // draw from the same sequence.
  static inline int counter_ = 0;
};

// Builds two bundles with equal packages and checks that both link to one environment, that only
// the first installs anything, and that the package records can then be filled from the files left
// behind.
TEST_P(PythonBuild, ABundleBuildsAndASecondReusesItsEnvironment) {
  auto first = makeBundle("halyardtestpkg==1.0\n");
  auto o = build(first);
  ASSERT_TRUE(o.status) << o.status.error().Message() << "\n" << joined(o.log);
  EXPECT_EQ(o.stored.BuildStatus, store::BuildStatus::BuildStatusComplete);
  EXPECT_EQ(o.stored.PyVersion.String, pyVersion_);
  const fs::path link = first.dir / "python/env";
  ASSERT_TRUE(fs::is_symlink(link));
  const fs::path env = fs::read_symlink(link);
  // The link holds the path as mounted for the job, under Mount.pyEnvironmentCacheDir, with one
  // level for the package manager and one for the Python version.
  EXPECT_EQ(env.parent_path(), fs::path(cfg_->Mount.pyEnvironmentCacheDir) / "pip" / pyVersion_);
  EXPECT_NE(env.filename().string().find_first_not_of("0123456789abcdef"), 0u);
  EXPECT_EQ(slurp(first.dir / "python/environment-freeze.txt"), "halyardtestpkg==1.0\n");
  EXPECT_NE(slurp(first.dir / "python/requirements.txt.lock").find("halyardtestpkg==1.0"), std::string::npos);
  // The lock file belongs to a running build and must be gone once it ends.
  EXPECT_FALSE(fs::exists(first.dir / "python/build.lock"));
  const std::string log = joined(o.log);
  EXPECT_NE(log.find("Successfully installed halyardtestpkg-1.0"), std::string::npos) << log;
  EXPECT_NE(log.find("Completed Python build using Local against Python version: '" + pyVersion_ + "'"),
            std::string::npos);
  // The same environment seen from the host: the cache root differs, while the part below it,
  // pip/<version>/<name>, is identical.
  const fs::path hostEnv = fs::path(cfg_->Server.pyEnvironmentCacheDir) / "pip" / pyVersion_ / env.filename();
  EXPECT_TRUE(fs::exists(hostEnv / "bin/python"));

  // The extra comment changes the file's bytes but not its packages, so this shows that the choice
  // of environment does not rest on the raw text.
  auto second = makeBundle("# same packages\nhalyardtestpkg==1.0\n");
  o = build(second);
  ASSERT_TRUE(o.status) << o.status.error().Message() << "\n" << joined(o.log);
  EXPECT_EQ(fs::read_symlink(second.dir / "python/env"), env);
  EXPECT_NE(joined(o.log).find("Reusing environment"), std::string::npos);
  EXPECT_EQ(joined(o.log).find("Successfully installed"), std::string::npos);
  // Only the shared environment and the build area exist.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(hostEnv.parent_path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"_build", env.filename().string()};
  // Both lists are sorted because the position of "_build" varies: an underscore sorts after
  // digits but before lower-case letters, so it may come before or after the environment's name.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);

  // The package lists come from the files the builds left.
  auto migrator = NewPackageMigrator(store_, cfg_->Mount.pyEnvironmentCacheDir, zqlog::DefaultLogger());
  for (const auto* b : {&first, &second}) {
    ASSERT_TRUE(migrator->MigrateBundlePackages(*store::GetBundle(*store_, b->record.Id)));
    auto rows = store::GetPackageRecordsByBundleId(*store_, b->record.Id);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Name, "halyardtestpkg");
    EXPECT_EQ((*rows)[0].Version, "1.0");
    auto stored = store::GetBundle(*store_, b->record.Id);
    // The stored path is relative to the cache root, so it reads the same for the mounted and the
    // host location.
    EXPECT_EQ(stored->VenvPath.String, "pip/" + pyVersion_ + "/" + env.filename().string());
  }
}

// Each block fails at a different point, and each must leave the stored status empty as well as
// return an error. The block that shortens the time limit comes last, so the others keep 120
// seconds.
TEST_P(PythonBuild, FailuresRecordNotBuiltWithAnExplanation) {
  {
    SCOPED_TRACE("unmet requirement");
    // The wheel directory offers only 1.0, so 9.9 cannot be met.
    auto b = makeBundle("halyardtestpkg==9.9\n");
    auto o = build(b);
    ASSERT_FALSE(o.status);
    EXPECT_NE(o.status.error().Message().find("python-package-version-not-available"), std::string::npos)
        << o.status.error().Message() << "\n" << joined(o.log);
    EXPECT_EQ(o.stored.BuildStatus, store::BuildStatus::BuildStatusEmpty);
    EXPECT_NE(joined(o.log).find("Build error: "), std::string::npos);
  }
  {
    SCOPED_TRACE("interpreter of another version");
    auto b = makeBundle("halyardtestpkg==1.0\n");
    // The interpreter is registered as 3.0.1 but reports its real version when run, so the
    // mismatch only comes to light inside the job, which exits with 16.
    auto o = build(b, "/usr/bin/python3", "3.0.1");
    ASSERT_FALSE(o.status);
    EXPECT_NE(o.status.error().Message().find("exited with code 16"), std::string::npos)
        << o.status.error().Message();
    EXPECT_EQ(o.stored.BuildStatus, store::BuildStatus::BuildStatusEmpty);
  }
  {
    SCOPED_TRACE("hanging install");
    cfg_->Python.MaxEnvironmentBuildDuration = config::Duration(Duration(3s));
    const fs::path hang = root_ / "hang-python";
    // exec replaces the shell with sleep, so the process that must be stopped is the long sleep
    // itself and not a parent waiting for it.
    std::ofstream(hang) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod(hang.c_str(), 0755);
    auto b = makeBundle("halyardtestpkg==1.0\n");
    const auto start = std::chrono::steady_clock::now();
    auto o = build(b, hang.string());
    // The limit is 3 s and the sleep 600 s. Finishing within 60 s shows that the build was
    // stopped, with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().Message(),
              "The Python environment build did not finish within Python.MaxEnvironmentBuildDuration (3s) and was "
              "stopped");
    EXPECT_EQ(o.stored.BuildStatus, store::BuildStatus::BuildStatusEmpty);
  }
}

// Three rows point outside the bundle and must fail; the prohibited package is merely left out and
// the build succeeds. In every row the set of paths outside the excluded directories must stay as
// it was.
TEST_P(PythonBuild, HostileRequirementsLeaveNothingOutsideTheCache) {
  std::ofstream(root_ / "x") << "halyardtestpkg==1.0\n";
  struct row {
    const char* what;
    const char* requirements;
    const char* packageFile;
    bool builds;
  };
  for (const row& r : std::vector<row>{{"package file outside", "", "../../etc/passwd", false},
                                       {"path requirement outside", "../../x\n", "", false},
                                       {"included file outside", "-r ../../x\n", "", false},
                                       {"prohibited package", "forbidden-pkg==1.0\nhalyardtestpkg==1.0\n", "", true}}) {
    SCOPED_TRACE(r.what);
    // Taken before the bundle is made, so anything the build adds elsewhere in the tree shows up
    // as a difference.
    auto before = strays(root_);
    auto b = makeBundle(r.requirements, r.packageFile);
    auto o = build(b);
    EXPECT_EQ(bool(o.status), r.builds) << (o.status ? "" : o.status.error().Message()) << "\n" << joined(o.log);
    EXPECT_EQ(strays(root_), before);
    if (r.builds) {
      // A wheel for the prohibited package is on offer, so its absence from the freeze file comes
      // from being skipped and not from being unavailable.
      EXPECT_EQ(slurp(b.dir / "python/environment-freeze.txt"), "halyardtestpkg==1.0\n");
      EXPECT_NE(joined(o.log).find("Skipping prohibited package forbidden-pkg"), std::string::npos);
    } else {
      EXPECT_EQ(o.stored.BuildStatus, store::BuildStatus::BuildStatusEmpty);
    }
  }
}

// The script on its own under the sandbox, as the run-as account.
TEST_P(PythonBuild, TheScriptRunsDirectlyUnderTheSandbox) {
  // A separate, empty cache makes the first run install and leaves only that run's environment for
  // the second to reuse. It is handed to uid 65534 because the script writes there as nobody.
  const fs::path cache = root_ / "direct-cache";
  fs::create_directories(cache);
  ::chown(cache.c_str(), 65534, 65534);
  nlohmann::json input = {{"PyVersion", pyVersion_},
                          {"PackageManagerConf", {{"PackageCacheDir", (cache / "_packages_cache").string()}}},
                          {"EnvironmentCacheDir", cache.string()},
                          {"EnvironmentCacheEnabled", true},
                          {"MaxEnvironmentBuildDuration", 60}};
  // Prepares a bundle directory and runs the script in it through cellwarden, with no build
  // manager or job runner involved. Returns the status from std::system, where 0 means success.
  auto direct = [&](const fs::path& dir) {
    fs::create_directories(dir / "python");
    std::ofstream(dir / "requirements.txt") << "halyardtestpkg==1.0\n";
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "requirements.txt").c_str(), 0644);
    ::chown((dir / "python").c_str(), 65534, 65534);
    // The script's input is JSON carried as a string inside the JSON profile, hence the separate
    // dump. The pip settings are listed in the profile's own environment.
    nlohmann::json profile = {
        {"config",
         {{"environment", {{"PATH", "/usr/bin:/bin"}, {"PIP_NO_INDEX", "1"}, {"PIP_FIND_LINKS", wheels_.string()},
                           {"HOME", cache.string()}}},
          {"stdInput", input.dump()}}}};
    // Both runs use this one file, which works because std::system waits for the first to finish
    // before the second rewrites it.
    const fs::path profileFile = root_ / "profile.json";
    std::ofstream(profileFile) << profile.dump();
    // Output and errors both go to out.txt in the bundle directory, which the assertions print
    // when a run fails.
    return std::system((installRoot_ + "/ext/cellwarden -U nobody -G nogroup -W " + dir.string() +
                        " -- /usr/bin/python3 " + installRoot_ + "/python/build_environment.py < " +
                        profileFile.string() + " > " + (dir / "out.txt").string() + " 2>&1")
                           .c_str());
  };
  ASSERT_EQ(direct(root_ / "direct-a"), 0) << slurp(root_ / "direct-a/out.txt");
  ASSERT_EQ(direct(root_ / "direct-b"), 0) << slurp(root_ / "direct-b/out.txt");
  const auto a = fs::read_symlink(root_ / "direct-a/python/env");
  EXPECT_EQ(a, fs::read_symlink(root_ / "direct-b/python/env"));
  EXPECT_EQ(a.parent_path(), cache / "pip" / pyVersion_);
  EXPECT_NE(slurp(root_ / "direct-b/out.txt").find("Reusing environment"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // stat follows to the environment itself: owner 65534 shows that it was made by nobody, although
  // the test runs as root.
  EXPECT_EQ(st.st_uid, 65534u);
  // Imports the module with the environment's own interpreter; 42 is the constant written into the
  // wheel, so the package was really installed and loads.
  EXPECT_EQ(run(a.string() + "/bin/python -c 'import halyardtestpkg; print(halyardtestpkg.VALUE)'"), "42");
}

// Calls the builder through BuilderSystemCheck, without a build manager, once with a check that
// passes and once with one that fails.
TEST_P(PythonBuild, ASystemCheckBuildsAThrowAwayEnvironment) {
  auto py = *::halyard::python::NewHoldPy("nearest");
  auto installation = versioning::NewInstallation("/usr/bin/python3", *versioning::ParseVersion(pyVersion_));
  py->Add({installation});
  cruntime::CompatibleEnvironment compatible;
  compatible.Environment = cruntime::NewEnvironment("Local", "Local", "Local", "", r::DisabledHoldR(), py,
                                                    scrivel::DisabledHoldScrivel(),
                                                    tensorflow::DisabledHoldTensorFlow(), "", {},
                                                    cruntime::EnvMatchingType{"any"});
  // The very installation registered in the environment above, so interpreter and environment
  // agree.
  compatible.Python = installation;
  auto rc = std::make_shared<job::runners::Context>();
  rc->ProcessRunnerFactoryValue = job::runners::NewNativeProcessRunnerFactory();
  rc->HostPorterFactoryValue = job::hostport::NewLocalHostPorterFactory(true);
  rc->ConfigValue = job::runners::NewNativeRunnerConfig(cfg_->Server.DataDir);
  fixedOwners owners(owners_);
  BuilderDeps bd;
  bd.serviceLgr = zqlog::DefaultLogger();
  bd.store = store_;
  bd.ownersService = std::make_shared<fixedOwners>(owners_);
  bd.runnerCtx = rc;
  auto builder = NewBuilder(bd);
  // The check runs in the new environment with its arguments; its failure
  // is the build's.
  const fs::path good = root_ / "check.py", bad = root_ / "failing.py";
  // Prints its arguments and sys.prefix, so the log shows both that the check ran and what it was
  // given.
  std::ofstream(good) << "import sys\nprint('check ran with', sys.argv[1:], sys.prefix)\n";
  std::ofstream(bad) << "import sys\nprint('about to fail')\nsys.exit(3)\n";
  // These calls replace the whole mode, leaving 0444: nobody can read the scripts.
  fs::permissions(good, fs::perms::owner_read | fs::perms::others_read | fs::perms::group_read);
  fs::permissions(bad, fs::perms::owner_read | fs::perms::others_read | fs::perms::group_read);
  // The first element is the script and the rest are its arguments, so the check sees ['one'].
  auto [text, err] = BuilderSystemCheck(owners, *builder, {good.string(), "one"}, *cfg_, compatible);
  ASSERT_FALSE(err.has_value()) << err->Message() << "\n" << text;
  // The throw-away bundle has no requirements file, which is accepted and gives an environment
  // with 0 packages.
  EXPECT_NE(text.find("No package file requirements.txt"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment ready with 0 packages"), std::string::npos) << text;
  EXPECT_NE(text.find("check ran with ['one'] "), std::string::npos) << text;
  EXPECT_EQ(text.find("Completed Python build"), std::string::npos);
  // The throw-away bundle sits under application 0 and bundle 0, and its link is still there after
  // the call returns.
  EXPECT_TRUE(fs::is_symlink(cfg_->Applications.appsDir + "/0/0/python/env"));

  auto [failedText, failed] = BuilderSystemCheck(owners, *builder, {bad.string()}, *cfg_, compatible);
  ASSERT_TRUE(failed.has_value()) << failedText;
  // What the check printed before exiting with 3 must still be in the captured text, next to the
  // line that reports the status.
  EXPECT_NE(failedText.find("about to fail"), std::string::npos) << failedText;
  EXPECT_NE(failedText.find("failed with status 3"), std::string::npos) << failedText;
}

// Runs each test once per store back end, with BackendName supplying the suffix that tells the two
// apart.
INSTANTIATE_TEST_SUITE_P(, PythonBuild,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::builders::python
